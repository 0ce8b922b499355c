#include "internal/service/server/cert/http.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>
#include <mutex>
#include <new>

namespace quillport::cert {
namespace {

struct CurlFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

size_t appendBody(char* data, size_t size, size_t count, void* userdata) {
  try {
    static_cast<std::string*>(userdata)->append(data, size * count);
    return size * count;
  } catch (const std::bad_alloc&) {
    return 0;  // makes the transfer fail
  }
}

// Adds the certificates of the PEM text in `userdata` to the roots the connection trusts.
CURLcode addTrustedCertificates(CURL*, void* ssl_ctx, void* userdata) {
  const auto* pem = static_cast<const std::string*>(userdata);
  if (pem->size() > INT_MAX) return CURLE_SSL_CACERT_BADFILE;
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  if (bio == nullptr) return CURLE_OUT_OF_MEMORY;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, certificate);
    X509_free(certificate);
  }
  ERR_clear_error();
  BIO_free(bio);
  return CURLE_OK;
}

}  // namespace

Result<HttpResponse> httpGet(const std::string& url, std::chrono::milliseconds timeout,
                             const std::string& extra_ca_pem) {
  static std::once_flag init_once;
  static CURLcode init_result = CURLE_OK;
  std::call_once(init_once, [] { init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init_result != CURLE_OK) return Error::New(curl_easy_strerror(init_result));

  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return Error::New("cannot create an HTTP client");
  HttpResponse response;
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // The answer carries a private key: never over plain HTTP, not even after a redirect.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // The system's own store where the TLS library has none of its own (OpenSSL on Windows).
  curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
  if (!extra_ca_pem.empty()) {
    if (curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, addTrustedCertificates) != CURLE_OK) {
      return Error::New("the HTTP client cannot trust an extra CA");
    }
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &extra_ca_pem);
  }

  const CURLcode result = curl_easy_perform(c);
  if (result != CURLE_OK) {
    return Error::New(error_text[0] != '\0' ? error_text : curl_easy_strerror(result));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace quillport::cert
