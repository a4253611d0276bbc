/*
 * Builds the HTML page shown in place of a page that failed to load: a title naming `what`, a
 * cause chosen from the GError's domain and code, the address and the engine's message as detail,
 * and a 重试 button. Cause checks the domains in a fixed order and falls back to generic texts.
 * Every text from outside passes through AppendEscaped before it joins the page.
 */
#include "desktop/load_failure.hpp"

#include <gio/gio.h>

#include "core/text.hpp"

namespace quillot::desktop {
namespace {

// Quotes are escaped too (kEscape), so the result could also sit inside a quoted attribute, unlike
// text escaped with kKeep.
void AppendEscaped(std::string& out, std::string_view text) {
  AppendMarkupEscaped(out, text, MarkupQuotes::kEscape);
}

// Checked in order: resolver, TLS, then the I/O codes. An I/O error with any other code, such as
// G_IO_ERROR_NOT_FOUND, skips the network-domain test (its domain differs) and gets 无法连接. Only
// errors in the engine's own network domain get 网络错误. A null error gives 未知原因.
std::string_view Cause(const GError* error, GQuark networkDomain) {
  if (error == nullptr) return "未知原因";
  if (error->domain == G_RESOLVER_ERROR) return "无法解析网址中的主机名, 请检查网络连接";
  if (error->domain == G_TLS_ERROR) return "安全连接失败, 证书不受信任或已失效";
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CONNECTION_REFUSED:
        return "服务器拒绝连接";
      case G_IO_ERROR_TIMED_OUT:
        return "连接超时";
      case G_IO_ERROR_NETWORK_UNREACHABLE:
      case G_IO_ERROR_HOST_UNREACHABLE:
        return "网络不可达, 请检查网络连接";
      // (Also G_IO_ERROR_BROKEN_PIPE, the same code.)
      case G_IO_ERROR_CONNECTION_CLOSED:
        return "连接被服务器中断";
      default:
        break;
    }
  }
  if (error->domain == networkDomain) return "网络错误";
  return "无法连接";
}

constexpr std::string_view kStyle =
    "<style>body{font-family:'WenQuanYi Micro Hei','Noto Sans CJK SC',sans-serif;"
    "background:#eef2f7;color:#1f2937;display:flex;align-items:center;justify-content:center;"
    "height:100vh;margin:0}main{background:#fff;border:1px solid #d9e1ea;border-radius:8px;"
    "padding:24px 28px;max-width:560px}h1{font-size:18px;margin:0 0 12px}"
    "p{margin:6px 0;line-height:1.6}.detail{color:#64748b;font-size:12px;word-break:break-all}"
    "button{margin-top:14px;padding:6px 22px;font-size:14px;border:0;border-radius:6px;"
    "background:#1677ff;color:#fff;cursor:pointer}</style>";

}  // namespace

// The title is built and escaped once and used twice, in <title> and <h1>. The detail line always
// shows the address; the engine's message follows after <br> only when the error and its message
// are both non-null.
std::string LoadFailurePage(std::string_view what, std::string_view uri, const GError* error,
                            GQuark networkDomain) {
  std::string title = "无法打开";
  AppendEscaped(title, what);
  std::string page = "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>";
  page += title;
  page += "</title>";
  page += kStyle;
  page += "</head><body><main><h1>";
  page += title;
  page += "</h1><p class=\"cause\">";
  AppendEscaped(page, Cause(error, networkDomain));
  page += "</p><p class=\"detail\">";
  AppendEscaped(page, uri);
  if (error != nullptr && error->message != nullptr) {
    page += "<br>";
    AppendEscaped(page, error->message);
  }
  // The failed address is the page's own: reloading tries it again.
  page +=
      "</p><button id=\"retry\" onclick=\"location.reload()\">重试</button></main></body></html>";
  return page;
}

}  // namespace quillot::desktop
