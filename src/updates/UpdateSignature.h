#pragma once

// Ed25519 signatures of update downloads (libsodium's detached signatures over the whole file).
// Keys and signatures travel as standard Base64 with padding.

#include <filesystem>
#include <string>

namespace quillmar {

enum class SignatureCheck {
    Valid,
    BadPublicKey, // the build's key is not 32 bytes of Base64
    BadSignature, // the feed's signature is not 64 bytes of Base64
    Mismatch, // well-formed, but the file is not what the key's owner signed
    Unreadable, // the file cannot be read
};

SignatureCheck verifyFileSignature(const std::filesystem::path& file, const std::string& publicKeyBase64,
    const std::string& signatureBase64);

} // namespace quillmar
