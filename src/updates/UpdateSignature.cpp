/*
 * Checks a file against a detached Ed25519 signature. Key and signature are decoded first, the key
 * before the signature, so a malformed one is reported without opening the file.
 */
#include "updates/UpdateSignature.h"

#include <glib.h>
#include <sodium.h>

#include <array>
#include <optional>

namespace quillmar {

namespace {

// Strict decoding: anything but exactly `Size` bytes of padded standard Base64 is refused.
template <std::size_t Size>
std::optional<std::array<unsigned char, Size>> decode(const std::string& text)
{
    std::array<unsigned char, Size> bytes {};
    std::size_t length = 0;
    const char* end = nullptr;
    // Decoding stops at the first character it cannot use, so the end must be the end of the text,
    // and the length test refuses short values. A 32-byte key takes 44 characters with padding.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
            sodium_base64_VARIANT_ORIGINAL)
            != 0
        || length != Size || end != text.data() + text.size())
        return std::nullopt;
    return bytes;
}

} // namespace

SignatureCheck verifyFileSignature(const std::filesystem::path& file, const std::string& publicKeyBase64,
    const std::string& signatureBase64)
{
    if (sodium_init() < 0)
        return SignatureCheck::Unreadable;
    auto key = decode<crypto_sign_PUBLICKEYBYTES>(publicKeyBase64);
    if (!key)
        return SignatureCheck::BadPublicKey;
    auto signature = decode<crypto_sign_BYTES>(signatureBase64);
    if (!signature)
        return SignatureCheck::BadSignature;

    GMappedFile* mapped = g_mapped_file_new(file.c_str(), FALSE, nullptr);
    if (!mapped)
        return SignatureCheck::Unreadable;
    auto* contents = reinterpret_cast<const unsigned char*>(g_mapped_file_get_contents(mapped));
    gsize size = g_mapped_file_get_length(mapped);
    static const unsigned char nothing = 0;
    // An empty file maps to a null pointer; a valid address with size 0 is passed then. The
    // mapping is released only after this call has read it.
    int result = crypto_sign_verify_detached(signature->data(), contents ? contents : &nothing, size, key->data());
    g_mapped_file_unref(mapped);
    return result == 0 ? SignatureCheck::Valid : SignatureCheck::Mismatch;
}

} // namespace quillmar
