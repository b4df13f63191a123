/*
 * Serves the application's own scheme to WebKit. register_app_scheme installs answer_app_request
 * as the scheme's handler and marks the scheme secure and CORS-enabled. Each request is checked in
 * turn for the view that asked, the origin and the method. Its path is then looked up through
 * serve_asset with the host's context. The asset's body, status, type and headers become the
 * WebKit response, and any refusal finishes the request with an error instead.
 */
#include "scheme.hpp"

#include <libsoup/soup.h>

#include <cstring>
#include <string>

#include "closures.hpp"
#include "runtime.hpp"
#include "shellkit/assets.hpp"

namespace shellkit::gtk {
namespace {

// The string is moved to the heap so the GBytes can point into its buffer without a copy; the free
// function deletes it once the last reference to the bytes is dropped.
BytesPtr bytes_taking(std::string text) {
    auto* owned = new std::string(std::move(text));
    return BytesPtr(g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
        owned));
}

void refuse_request(WebKitURISchemeRequest* request, const std::string& text) {
    ErrorPtr error(
        g_error_new_literal(g_quark_from_static_string("shellkit-app-scheme"), 1, text.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

std::string content_type(const std::string& mime_type) {
    // Textual types without a charset get utf-8 appended: "text/html" becomes "text/html;
    // charset=utf-8", while "image/png" and "text/css; charset=latin1" stay as given.
    bool textual = mime_type.starts_with("text/") || mime_type == "application/javascript" ||
                   mime_type == "application/json" || mime_type == "image/svg+xml";
    if (textual && mime_type.find("charset") == std::string::npos)
        return mime_type + "; charset=utf-8";
    return mime_type;
}

// Who asks (one of the shell's own webviews) and what is asked (a read of the application's own
// origin) are both checked before any asset is looked up.
void answer_app_request(WebKitURISchemeRequest* request, gpointer data) {
    auto& runtime = *static_cast<GtkRuntime*>(data);
    if (!runtime.owns_view(webkit_uri_scheme_request_get_web_view(request)))
        return refuse_request(request, "embedded pages are served to shell windows only");
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    // The trailing slash keeps out any URI that merely begins with the origin's text, such as one
    // with a longer host name or an added port.
    if (!uri.starts_with(std::string(kAppOrigin) + "/"))
        return refuse_request(request,
                              "only " + std::string(kAppOrigin) + " serves embedded pages");
    // A request that reports no method is let through like a read.
    if (method && std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0)
        return refuse_request(request, std::string(method) + " is not answered by embedded pages");

    auto asset = serve_asset(runtime.host().context(), webkit_uri_scheme_request_get_path(request));
    if (!asset) return refuse_request(request, asset.error().text);

    // The size is taken before the body is moved out, since the moved-from string no longer holds
    // it.
    auto size = static_cast<gint64>(asset->body.size());
    BytesPtr body = bytes_taking(std::move(asset->body));
    auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(body.get()));
    auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(asset->status),
                                          nullptr);
    std::string type = content_type(asset->mime_type);
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The headers repeat the response's Content-Type so the two agree; the asset's own headers are
    // appended after it.
    soup_message_headers_replace(headers, "Content-Type", type.c_str());
    for (const auto& [name, value] : asset->headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_app_scheme(WebKitWebContext* context, GtkRuntime& runtime) {
    const std::string scheme(kAppScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), answer_app_request, &runtime,
                                           nullptr);
    // Secure, so that the embedded pages are a secure context and 'self' in their policy
    // matches their own origin.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace shellkit::gtk
