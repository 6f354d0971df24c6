// Reference-counted handles of OpenSSL objects, declared without OpenSSL's headers so
// that the many files which pass certificates and keys around stay light.
#pragma once

#include <utility>

extern "C" {
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_store_st X509_STORE;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
}

namespace kelb::pki {

namespace detail {
void refAdd(X509* p);
void refDrop(X509* p);
void refAdd(EVP_PKEY* p);
void refDrop(EVP_PKEY* p);
void refAdd(X509_STORE* p);
void refDrop(X509_STORE* p);
void refDrop(SSL_CTX* p);
}  // namespace detail

// Shares one OpenSSL object: copies take another reference, the last one frees it.
// The objects held here are never changed after construction, so copies may be used
// from any thread.
template <typename T>
class Ref {
 public:
  Ref() = default;
  // Takes over one reference that the caller owns.
  static Ref Adopt(T* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  // Adds a reference of its own; the caller keeps theirs.
  static Ref Share(T* p) {
    if (p) detail::refAdd(p);
    return Adopt(p);
  }
  Ref(const Ref& o) : p_(o.p_) {
    if (p_) detail::refAdd(p_);
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_) detail::refDrop(p_);
  }

  T* native() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Gives the reference up to the caller.
  T* release() { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

using StoreRef = Ref<X509_STORE>;

// An owned SSL_CTX (not shared: release() hands it to whoever wraps it, such as
// boost::asio::ssl::context's native-handle constructor).
class SslContext {
 public:
  SslContext() = default;
  explicit SslContext(SSL_CTX* p) : p_(p) {}
  SslContext(SslContext&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  SslContext& operator=(SslContext&& o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  SslContext(const SslContext&) = delete;
  SslContext& operator=(const SslContext&) = delete;
  ~SslContext() {
    if (p_) detail::refDrop(p_);
  }
  SSL_CTX* native() const { return p_; }
  SSL_CTX* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  SSL_CTX* p_ = nullptr;
};

}  // namespace kelb::pki
