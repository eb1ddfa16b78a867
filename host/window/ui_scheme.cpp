#include "host/window/ui_scheme.h"

#include <libsoup/soup.h>

#include "host/assets/ui_assets.h"

namespace kivotra::host {

namespace {

struct GBytesRef {
  GBytes* bytes;
  explicit GBytesRef(GBytes* b) : bytes(b) {}
  GBytesRef(const GBytesRef&) = delete;
  GBytesRef& operator=(const GBytesRef&) = delete;
  ~GBytesRef() {
    if (bytes) g_bytes_unref(bytes);
  }
};

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string file = uiFileForPath(path ? path : "", [](std::string_view candidate) {
    GBytesRef found(lookupUiFile(candidate));
    return found.bytes != nullptr;
  });
  GBytesRef bytes(lookupUiFile(file));
  if (!bytes.bytes) {
    // Only a build without index.html gets here; the asset build refuses to make one.
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "the UI has no %s", file.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::string type = contentTypeFor(file);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes.bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes.bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // The content type alone does not reach the page's fetch(): response.headers would have no
  // Content-Type. It has to be among the headers as well.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void registerUiScheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kUiScheme, serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kUiScheme);
}

}  // namespace kivotra::host
