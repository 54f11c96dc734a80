// Share-root table and the subsystem registry.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "quelmo.h"
#include "state/log.h"
#include "state/roots.h"
#include "state/state.h"
#include "state/subsys.h"
#include "testutil.h"

namespace {

// Joins the root names with commas in table order, so one string comparison checks both contents
// and order. An empty table gives an empty string. It takes G.mutex itself, so call it without
// holding that lock.
std::string root_names() {
  std::string s;
  pthread_mutex_lock(&G.mutex);
  for (int32_t i = 0; i < G.root_count; i++)
    s += std::string(i ? "," : "") + G.roots[i].name;
  pthread_mutex_unlock(&G.mutex);
  return s;
}

// The root table lives in the process-wide G, so it is cleared before and after each test; the
// tests rely on their first add landing at index 0.
class Roots : public ::testing::Test {
 protected:
  std::string dir;
  void SetUp() override {
    g_init();
    tu::clear_roots();
    dir = tu::make_temp_dir("roots");
  }
  // Roots go before the directory, because a root keeps a descriptor open on what it names.
  void TearDown() override {
    tu::clear_roots();
    tu::rm_rf(dir);
  }
  // Hands out a reference into the live table without locking or a range check. The index is a
  // position, not an identity: removing an earlier root shifts it.
  const share_root &root(int i) { return G.roots[i]; }
};

}  // namespace

// A name may have 1 to 63 characters and no slash of either kind. Only "." and ".." are refused as
// whole names, which is why "..." passes.
TEST_F(Roots, NameRules) {
  struct Case {
    std::string name;
    int rc;
  } cases[] = {
      {"a", 0},
      {std::string(63, 'n'), 0},
      {"my.files", 0},
      {"...", 0},
      {std::string(64, 'n'), -1},
      {"", -1},
      {".", -1},
      {"..", -1},
      {"a/b", -1},
      {"a\\b", -1},
      {"/", -1},
  };
  for (const Case &c : cases) {
    // Every row uses the same directory, so the four accepted ones also show that several roots
    // may share a path.
    EXPECT_EQ(quelmo_add_root(c.name.c_str(), dir.c_str()), c.rc) << c.name;
    if (c.rc == -1) {
      EXPECT_STREQ(quelmo_last_error(), "add_root: bad name or path");
    }
  }
  EXPECT_EQ(quelmo_add_root(nullptr, dir.c_str()), -1);
  EXPECT_EQ(quelmo_root_count(), 4);
}

TEST_F(Roots, PathRules) {
  // Repeated slashes keep the path naming the same directory at any length.
  std::string p1023 = dir + std::string(1023 - dir.size(), '/');
  // Fills up to the exact length: a 20-character dir gets 1003 slashes for p1023 and 1004 here.
  // Both name an existing directory, so length alone decides. The subtraction is unsigned, so dir
  // must be no longer than 1023.
  std::string p1024 = dir + std::string(1024 - dir.size(), '/');
  ASSERT_EQ(p1023.size(), 1023u);
  EXPECT_EQ(quelmo_add_root("long", p1023.c_str()), 0);
  EXPECT_STREQ(root(0).path, p1023.c_str()) << "stored exactly as given";
  EXPECT_EQ(quelmo_add_root("longer", p1024.c_str()), -1);
  EXPECT_EQ(quelmo_add_root("empty", ""), -1);
  EXPECT_EQ(quelmo_add_root("null", nullptr), -1);
  EXPECT_STREQ(quelmo_last_error(), "add_root: bad name or path");
  // A well-formed path that leads nowhere gives -3, distinct from the -1 for a malformed argument.
  EXPECT_EQ(quelmo_add_root("gone", (dir + "/missing").c_str()), -3);
  EXPECT_STREQ(quelmo_last_error(), "add_root: path does not exist");
  EXPECT_EQ(quelmo_root_count(), 1);
}

TEST_F(Roots, FileDirectoryAndLinks) {
  std::string file = dir + "/notes.txt", sub = dir + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(symlink(sub.c_str(), (dir + "/dirlink").c_str()), 0);
  ASSERT_EQ(symlink(file.c_str(), (dir + "/filelink").c_str()), 0);
  ASSERT_EQ(symlink((dir + "/nowhere").c_str(), (dir + "/dangling").c_str()), 0);

  // The order of these adds fixes the indexes used below: 0 dir, 1 file, 2 dirlink, 3 filelink.
  // The refused "dangling" takes no slot.
  ASSERT_EQ(quelmo_add_root("dir", sub.c_str()), 0);
  ASSERT_EQ(quelmo_add_root("file", file.c_str()), 0);
  ASSERT_EQ(quelmo_add_root("dirlink", (dir + "/dirlink").c_str()), 0);
  ASSERT_EQ(quelmo_add_root("filelink", (dir + "/filelink").c_str()), 0);
  // The link itself exists but its target does not, so -3 shows that the add follows links when it
  // checks the path.
  EXPECT_EQ(quelmo_add_root("dangling", (dir + "/dangling").c_str()), -3);
  EXPECT_EQ(root(0).single_file, 0);
  EXPECT_EQ(root(1).single_file, 1);
  EXPECT_EQ(root(2).single_file, 0) << "a link to a directory gives a directory root";
  EXPECT_STREQ(root(2).path, (dir + "/dirlink").c_str())
      << "the link itself is stored, not its target";
  EXPECT_EQ(root(3).single_file, 1);

  // Removing the directory later leaves the root in the table.
  ASSERT_EQ(rmdir(sub.c_str()), 0);
  EXPECT_EQ(quelmo_root_count(), 4);
}

// Open descriptors of this process.
int open_fds() {
  int n = 0;
  // F_GETFD fails on a number that is not open and changes nothing on one that is. Descriptors
  // numbered 4096 or higher are not counted.
  for (int fd = 0; fd < 4096; fd++)
    if (fcntl(fd, F_GETFD) >= 0)
      n++;
  return n;
}

// A root holds what its path named when added: a close-on-exec descriptor of
// it, whatever is renamed onto the path later. Refusals and removal give it
// back; failed adds keep nothing open.
TEST_F(Roots, PinnedWhenAddedAndReleasedWhenRemoved) {
  std::string sub = dir + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  // Taken just before the first add, so any later difference comes from the root calls.
  int before = open_fds();
  ASSERT_EQ(quelmo_add_root("pinned", sub.c_str()), 0);
  // One success and two refusals must add up to exactly one new descriptor.
  EXPECT_EQ(quelmo_add_root("pinned", sub.c_str()), -2);
  EXPECT_EQ(quelmo_add_root("missing", (dir + "/nothing").c_str()), -3);
  EXPECT_EQ(open_fds(), before + 1) << "only the added root holds a descriptor";
  struct stat by_path, by_fd;
  ASSERT_EQ(stat(sub.c_str(), &by_path), 0);
  ASSERT_EQ(fstat(root(0).fd, &by_fd), 0);
  EXPECT_EQ(by_fd.st_ino, by_path.st_ino);
  EXPECT_EQ(root(0).ino, (uint64_t)by_path.st_ino);
  EXPECT_TRUE(fcntl(root(0).fd, F_GETFD) & FD_CLOEXEC) << "a program the host starts gets none";
  // Renamed away and replaced by a link to /: the pin still names the folder.
  ASSERT_EQ(rename(sub.c_str(), (dir + "/held").c_str()), 0);
  ASSERT_EQ(symlink("/", sub.c_str()), 0);
  // by_path is deliberately not refreshed: it still holds the folder's inode number from before
  // the rename, while a new stat of the path would follow the link to /.
  ASSERT_EQ(fstat(root(0).fd, &by_fd), 0);
  EXPECT_EQ(by_fd.st_ino, by_path.st_ino);
  EXPECT_EQ(quelmo_root_count(), 1) << "a moved root is still counted until removed";
  // Removal goes by name, so it works although the path now leads elsewhere, and the descriptor
  // count falls back to the starting value.
  ASSERT_EQ(quelmo_remove_root("pinned"), 0);
  EXPECT_EQ(open_fds(), before);
}

TEST_F(Roots, DuplicatesAndTableFull) {
  ASSERT_EQ(quelmo_add_root("r0", dir.c_str()), 0);
  // A different path under the same name is still a duplicate: the name alone decides.
  EXPECT_EQ(quelmo_add_root("r0", "/"), -2);
  EXPECT_STREQ(quelmo_last_error(), "add_root: name exists");
  EXPECT_STREQ(root(0).path, dir.c_str()) << "an existing root is never replaced";
  char name[16];
  // r0 is already in, so this adds r1 to r31 and fills all 32 places; "r32" below is the 33rd. The
  // buffer is overwritten on each pass, so finding "r5" afterwards depends on the table keeping
  // its own copy of each name.
  for (int i = 1; i < QM_MAX_ROOTS; i++) {
    snprintf(name, sizeof name, "r%d", i);
    ASSERT_EQ(quelmo_add_root(name, dir.c_str()), 0);
  }
  EXPECT_EQ(quelmo_add_root("r32", dir.c_str()), -5);
  EXPECT_STREQ(quelmo_last_error(), "add_root: table full");
  EXPECT_EQ(quelmo_add_root("r5", dir.c_str()), -2) << "name exists wins over table full";
  EXPECT_EQ(quelmo_root_count(), 32);
}

TEST_F(Roots, RemoveKeepsOrder) {
  for (const char *n : {"first", "second", "third"})
    ASSERT_EQ(quelmo_add_root(n, dir.c_str()), 0);
  // The later roots close the gap: "second" moves from index 1 to 0 and "third" from 2 to 1.
  EXPECT_EQ(quelmo_remove_root("first"), 0);
  EXPECT_EQ(quelmo_root_count(), 2);
  EXPECT_EQ(root_names(), "second,third");
  EXPECT_EQ(quelmo_remove_root("first"), -6);
  EXPECT_STREQ(quelmo_last_error(), "remove_root: no such root");
  // Plants a known text to show that a null name returns -1 without touching the last error,
  // unlike an unknown name, which sets one.
  set_err("kept");
  EXPECT_EQ(quelmo_remove_root(nullptr), -1);
  EXPECT_STREQ(quelmo_last_error(), "kept");
  EXPECT_EQ(quelmo_add_root("first", dir.c_str()), 0) << "a removed name can be added again";
  // A name added again goes to the end; its old position is not remembered.
  EXPECT_EQ(root_names(), "second,third,first");
}

// ---- subsystem registry ----

namespace {

// Two sets of do-nothing callbacks. The tests use their addresses to tell which registration an
// entry holds.
void *open_a(const char *, quelmo_channel *, void *) {
  return nullptr;
}
void *open_b(const char *, quelmo_channel *, void *) {
  return nullptr;
}
int32_t data_a(void *, const uint8_t *, uint32_t, void *) {
  return 0;
}
int32_t data_b(void *, const uint8_t *, uint32_t, void *) {
  return 0;
}
void close_a(void *, void *) {}

// Resets the table directly under the lock, not through quelmo_unregister_subsystem, which refuses
// while G.running is set. This way a test starts clean whatever the one before it left.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    g_init();
    pthread_mutex_lock(&G.mutex);
    memset(G.subsystems, 0, sizeof G.subsystems);
    G.subsystem_count = 0;
    G.running = 0;
    pthread_mutex_unlock(&G.mutex);
  }
  // Sets only the flag, with no server behind it, which is enough to reach the checks that depend
  // on running.
  void set_running(int on) {
    pthread_mutex_lock(&G.mutex);
    G.running = on;
    pthread_mutex_unlock(&G.mutex);
  }
};

}  // namespace

TEST_F(Registry, ArgumentRules) {
  std::string n63(63, 's'), n64(64, 's');
  EXPECT_EQ(quelmo_register_subsystem(n63.c_str(), open_a, data_a, close_a, nullptr), 0);
  // The close callback is optional, while open and data are required, as the last two bad rows
  // show.
  EXPECT_EQ(quelmo_register_subsystem("noclose", open_a, data_a, nullptr, nullptr), 0);
  struct Case {
    const char *name;
    quelmo_subsys_open_fn o;
    quelmo_subsys_data_fn d;
  } bad[] = {
      {n64.c_str(), open_a, data_a}, {"", open_a, data_a},   {nullptr, open_a, data_a},
      {"x", nullptr, data_a},        {"x", open_a, nullptr},
  };
  // Each row spoils one argument and keeps the others valid, so the -1 can be traced to that
  // argument.
  for (const Case &c : bad) {
    EXPECT_EQ(quelmo_register_subsystem(c.name, c.o, c.d, close_a, nullptr), -1);
    EXPECT_STREQ(quelmo_last_error(), "register_subsystem: bad argument");
  }
  EXPECT_EQ(G.subsystem_count, 2);
}

TEST_F(Registry, FullTableAndReRegistration) {
  char name[16];
  // Only the addresses serve, as distinct user pointers; the values are never read. The array
  // needs at least QM_MAX_SUBSYS elements, as the loop takes the address of one per slot.
  int tag[8];
  for (int i = 0; i < QM_MAX_SUBSYS; i++) {
    snprintf(name, sizeof name, "s%d", i);
    ASSERT_EQ(quelmo_register_subsystem(name, open_a, data_a, nullptr, &tag[i]), 0);
  }
  // s0 to s7 fill the eight slots, so this new name is the ninth.
  EXPECT_EQ(quelmo_register_subsystem("s8", open_a, data_a, nullptr, nullptr), -5);
  EXPECT_STREQ(quelmo_last_error(), "register_subsystem: table full");
  set_running(1);
  // All four values differ from the first registration: close goes from null to close_a and the
  // user pointer from &tag[3] to &tag[0]. A field left unreplaced would therefore show below.
  EXPECT_EQ(quelmo_register_subsystem("s3", open_b, data_b, close_a, &tag[0]), 0)
      << "re-registration works while running and with a full table";
  set_running(0);
  EXPECT_EQ(G.subsystem_count, 8);
  // The lookup runs under G.mutex, since a position means something only while the table cannot
  // change.
  pthread_mutex_lock(&G.mutex);
  int32_t pos = subsys_find("s3");
  pthread_mutex_unlock(&G.mutex);
  ASSERT_EQ(pos, 3) << "keeps its position";
  EXPECT_EQ(G.subsystems[3].open_cb, open_b);
  EXPECT_EQ(G.subsystems[3].data_cb, data_b);
  EXPECT_EQ(G.subsystems[3].close_cb, close_a);
  EXPECT_EQ(G.subsystems[3].user_ptr, &tag[0]);
}

TEST_F(Registry, UnregisterOnlyWhenStopped) {
  for (const char *n : {"echo", "sftp", "ctl"})
    ASSERT_EQ(quelmo_register_subsystem(n, open_a, data_a, nullptr, nullptr), 0);
  set_running(1);
  // The name is registered, so -2 comes from the running flag alone, and the unchanged count shows
  // that the refusal removed nothing.
  EXPECT_EQ(quelmo_unregister_subsystem("sftp"), -2);
  EXPECT_STREQ(quelmo_last_error(), "unregister_subsystem: stop the server first");
  EXPECT_EQ(G.subsystem_count, 3);
  set_running(0);
  EXPECT_EQ(quelmo_unregister_subsystem("sftp"), 0);
  EXPECT_EQ(quelmo_unregister_subsystem("sftp"), -6);
  EXPECT_STREQ(quelmo_last_error(), "unregister_subsystem: not registered");
  EXPECT_STREQ(G.subsystems[0].name, "echo");
  EXPECT_STREQ(G.subsystems[1].name, "ctl") << "later entries move down in order";
  // Same rule as for roots: a null name gives -1 and leaves the error text as it was.
  set_err("kept");
  EXPECT_EQ(quelmo_unregister_subsystem(nullptr), -1);
  EXPECT_STREQ(quelmo_last_error(), "kept");
}
