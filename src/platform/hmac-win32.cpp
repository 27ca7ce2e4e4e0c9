/*
 * Computes HMAC-SHA1 through CNG in steps: open a provider, create a keyed hash on it, feed in the
 * data, take the digest. Two small owners hold the handles, and a null handle after construction
 * is how they report failure. hmac_sha1 tests each one before the next step and turns a failed
 * call into nullopt.
 */
#include <windows.h>

#include <bcrypt.h>

#include "platform/hmac.hpp"

namespace wrenlift::platform {
namespace {

class AlgorithmProvider {
public:
    AlgorithmProvider() {
        // Without the HMAC flag the provider would make plain SHA-1 hashes that take no key.
        if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&handle_, BCRYPT_SHA1_ALGORITHM, nullptr,
                                                          BCRYPT_ALG_HANDLE_HMAC_FLAG)))
            handle_ = nullptr;
    }
    AlgorithmProvider(const AlgorithmProvider&) = delete;
    AlgorithmProvider& operator=(const AlgorithmProvider&) = delete;
    ~AlgorithmProvider() {
        if (handle_ != nullptr) ::BCryptCloseAlgorithmProvider(handle_, 0);
    }
    BCRYPT_ALG_HANDLE get() const { return handle_; }

private:
    BCRYPT_ALG_HANDLE handle_ = nullptr;
};

class Hash {
public:
    Hash(BCRYPT_ALG_HANDLE algorithm, std::string_view key) {
        auto* secret = reinterpret_cast<PUCHAR>(const_cast<char*>(key.data()));
        // Given no buffer for the hash object, CNG allocates it and frees it again in
        // BCryptDestroyHash.
        if (!BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &handle_, nullptr, 0, secret,
                                               static_cast<ULONG>(key.size()), 0)))
            handle_ = nullptr;
    }
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;
    ~Hash() {
        if (handle_ != nullptr) ::BCryptDestroyHash(handle_);
    }
    BCRYPT_HASH_HANDLE get() const { return handle_; }

private:
    BCRYPT_HASH_HANDLE handle_ = nullptr;
};

}  // namespace

std::optional<std::string> hmac_sha1(std::string_view key, std::string_view data) {
    constexpr ULONG sha1_size = 20;
    AlgorithmProvider algorithm;
    if (algorithm.get() == nullptr) return std::nullopt;
    // Declared after algorithm and so destroyed before it: the hash must go before the provider it
    // was made from.
    Hash hash(algorithm.get(), key);
    if (hash.get() == nullptr) return std::nullopt;
    auto* input = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
    if (!BCRYPT_SUCCESS(::BCryptHashData(hash.get(), input, static_cast<ULONG>(data.size()), 0)))
        return std::nullopt;
    std::string digest(sha1_size, '\0');
    if (!BCRYPT_SUCCESS(
            ::BCryptFinishHash(hash.get(), reinterpret_cast<PUCHAR>(digest.data()), sha1_size, 0)))
        return std::nullopt;
    return digest;
}

}  // namespace wrenlift::platform
