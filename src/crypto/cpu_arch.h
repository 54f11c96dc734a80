// What each architecture's cpu_<arch>.cpp provides; CMake compiles exactly
// one of them (cpu_generic.cpp where no instruction-set file exists).
//
// Adding an architecture: its implementation files (aes_<arch>.cpp, ...)
// each define their records, and cpu_<arch>.cpp defines the probe and lists
// those records here. Nothing else changes: cpu.cpp walks the lists.
#pragma once
#include <cstdint>

#include "crypto/aes_impl.h"
#include "crypto/chacha_impl.h"
#include "crypto/poly1305_impl.h"
#include "crypto/sha256_impl.h"

// Reads the processor's QM_CPU_ feature bits. Called once per process; must
// not touch anything process-wide (no signal handlers, no raw syscalls).
uint32_t qm_cpu_probe(void);

// Candidates, best first, each list ending with a null entry. The first whose
// need bits are all active is used; with none, the portable record.
extern const qm_aes_impl *const qm_aes_candidates[];
extern const qm_ghash_impl *const qm_ghash_candidates[];
// One-pass GCM rows; none at all is fine (the modes then run two passes).
extern const qm_gcm_impl *const qm_gcm_candidates[];
extern const qm_sha256_impl *const qm_sha256_candidates[];
extern const qm_chacha_impl *const qm_chacha_candidates[];
extern const qm_poly1305_impl *const qm_poly1305_candidates[];
