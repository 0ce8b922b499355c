#pragma once

// Owners of OpenSSL objects, each freed by OpenSSL's own function for it.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace quillport::cert {

template <auto Free>
struct OpenSSLFree {
  template <class T>
  void operator()(T* object) const {
    Free(object);
  }
};

using BioPtr = std::unique_ptr<BIO, OpenSSLFree<BIO_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSSLFree<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLFree<EVP_PKEY_free>>;

}  // namespace quillport::cert
