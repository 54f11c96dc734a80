"""The README shows the embedding example that CI builds and runs
(examples/embed.c, see scripts/install-test.sh): the two must not drift."""
import os
import re

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _read(*parts):
    with open(os.path.join(ROOT, *parts)) as f:
        return f.read()


def test_readme_embedding_block_is_the_example_file():
    readme = _read("README.md")
    section = readme[readme.index("\n## Embedding\n"):]
    section = section[:section.index("\n## ", 1)]
    blocks = re.findall(r"^```c\n(.*?)^```$", section, re.S | re.M)
    assert len(blocks) == 1, "one C block under Embedding"
    assert blocks[0] == _read("examples", "embed.c")
