// Argon2id hashes of the administrator PIN, stored as PHC strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.hpp"

namespace quorvex::admin {

// Argon2id PHC string of `password` (bytes as given; callers trim):
// "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>" with a fresh 16-byte salt from the OS and a
// 32-byte hash, both unpadded standard Base64. Fails when the random source or Argon2 fails.
Result<std::string> hash_pin(std::string_view password);

// True only when `phc` reads as an Argon2 PHC string within the limits below and Argon2 over
// `password` with the string's own variant, version, parameters and salt gives the stored
// hash. Everything else is false.
bool verify_pin(std::string_view password, std::string_view phc);

enum class Argon2Variant { d, i, id };

struct PhcHash {
    Argon2Variant variant;
    std::uint32_t version;
    std::uint32_t m, t, p;
    std::vector<std::uint8_t> keyid, data, salt, hash;
};

// `$<alg>[$v=<version>][$<params>]$<salt>$<hash>`, read strictly; nullopt when anything is off.
// Applies Argon2's own parameter limits but not the cost cap below.
std::optional<PhcHash> read_phc(std::string_view phc);

// The most a stored string may ask of this machine; above it verify_pin answers false at once,
// without computing.
inline constexpr std::uint32_t max_memory_kib = 65536;  // 64 MiB
inline constexpr std::uint32_t max_passes = 16;
inline constexpr std::uint32_t max_lanes = 16;

}  // namespace quorvex::admin
