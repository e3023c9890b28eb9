// A stand-in for libcurl with every function the transport looks up except
// curl_formfree, so that loading it must fail. Nothing here is ever called.
#include <cstddef>

extern "C" {
void* curl_easy_init() { return nullptr; }
int curl_easy_setopt(void*, int, ...) { return 1; }
int curl_easy_perform(void*) { return 1; }
void curl_easy_cleanup(void*) {}
void* curl_slist_append(void*, const char*) { return nullptr; }
void curl_slist_free_all(void*) {}
int curl_easy_getinfo(void*, int, ...) { return 1; }
int curl_formadd(void**, void**, ...) { return 1; }
}
