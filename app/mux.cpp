// The route table and the wrapper around it: request log, request guard, method test, dispatch,
// recovery.
#include <exception>
#include <string>

#include "app/request_guard.h"
#include "app/server.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/text.h"

namespace veltrane::app {

namespace {

// The fixed body of a handler's unexpected failure: no trailing newline.

// Paths arrive percent-decoded, so a "%0a" would otherwise forge a log line.
std::string escapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up pass unchanged; as negative
  // chars they would test below 0x20 and be escaped. A newline becomes the four characters \x0a.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Go's path.Clean is not needed: the tree is flat and known, so anything odd simply is not found.
void serveStatic(const Mux& mux, const Request& r, Reply& w) {
  std::string_view p = r.path;
  if (p == "/") p = "/index.html";
  // Keys have no leading slash: "/img/logo.png" looks up "img/logo.png". The lookup is by exact
  // key and touches no file system, so "/../index.html" merely misses.
  auto it = p.starts_with('/') ? mux.files.find(p.substr(1)) : mux.files.end();
  if (it == mux.files.end()) {
    w.status = 404;
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.SetHeader("X-Content-Type-Options", "nosniff");
    w.body = "404 page not found\n";
    return;
  }
  w.Bytes(200, it->second.contentType, std::string(it->second.data));
}

}  // namespace

// A handler may have filled part of the reply before it threw. Its headers, body and stream are
// all replaced, so no half-made answer goes out under the 500.
void PanicReply(Reply& w) {
  w.status = 500;
  w.headers.clear();
  w.stream = nullptr;
  w.SetHeader("Content-Type", "application/json; charset=utf-8");
  w.body = std::string(kPanicBody);
}

// An empty result lets the request through to the handler; Dispatch sends any other text with 405.
// Methods compare exactly, so "get" is refused where "GET" passes.
std::string_view MethodRefusal(Methods m, std::string_view method) {
  switch (m) {
    case Methods::kPostOnly:
      return method == "POST" ? "" : "POST only";
    case Methods::kGetOnly:
      return method == "GET" ? "" : "GET only";
    case Methods::kGetPost:
      return method == "GET" || method == "POST" ? "" : "GET/POST only";
    case Methods::kGetPostDelete:
      return method == "GET" || method == "POST" || method == "DELETE" ? "" : "GET/POST/DELETE only";
    // Accepts the same methods as kGetPost and differs only in the refusal text.
    case Methods::kGetListPostAdd:
      return method == "GET" || method == "POST" ? "" : "POST only";
    // Nothing is refused here, so handlers of these classes see every method and must test
    // r.method themselves where it matters.
    case Methods::kPostChanges:
    case Methods::kAny:
      return "";
  }
  return "";
}

std::string ContentType(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"}, {".json", "application/json"},
      {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".gif", "image/gif"}, {".svg", "image/svg+xml"}, {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"}, {".woff2", "font/woff2"}, {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"}, {".wasm", "application/wasm"},
  };
  // Lowered first, so "LOGO.PNG" is image/png. The suffixes include the dot, which keeps "x.mjs"
  // from matching ".js".
  std::string lower = text::ToLower(path);
  for (const auto& [ext, type] : kTypes) {
    if (lower.ends_with(ext)) return std::string(type);
  }
  return "application/octet-stream";
}

Result<Mux> BuildMux(const std::vector<Route>& routes, std::span<const EmbeddedFile> files) {
  Mux m;
  for (const auto& f : files) m.files.emplace(std::string(f.path), StaticFile{f.data, ContentType(f.path)});
  // serveStatic answers "/" from this entry, so a tree without it fails the build of the table
  // instead of leaving the home page a 404.
  if (!m.files.contains("index.html")) return Fail("open web/index.html: file does not exist", Errc::kNotFound);
  for (const auto& r : routes) {
    // emplace leaves an existing key alone, so without this test the second row for a path would
    // be dropped and its handler never called.
    if (!m.routes.emplace(r.path, r).second) return Failf("duplicate route {}", r.path);
  }
  return m;
}

Result<Mux> buildMux() { return BuildMux(RouteTable(), EmbeddedWeb()); }

// False means the 403 is already written and the caller must not dispatch. The log line comes
// before the guard, so refused API requests are logged too; paths outside /api/ are not.
bool Admit(std::string_view allowedHost, bool peerOk, const Request& r, Reply& w) {
  if (r.path.starts_with("/api/")) log::Printf("{} {}", escapeControls(r.method), escapeControls(r.path));
  if (const char* refusal = RequestGuardRefusal(allowedHost, peerOk, r)) {
    errorResp(w, 403, refusal);
    return false;
  }
  return true;
}

// Paths without a route, static files among them, get the common JSON limit.
size_t BodyCap(const Mux& mux, std::string_view path) {
  auto it = mux.routes.find(path);
  return it == mux.routes.end() ? kJsonBodyMax : it->second.maxBody;
}

// Routes are looked up before files, so a route wins over a file of the same path.
void Dispatch(const Mux& mux, const Request& r, Reply& w) {
  try {
    auto it = mux.routes.find(r.path);
    if (it == mux.routes.end()) {
      serveStatic(mux, r, w);
      return;
    }
    if (auto refusal = MethodRefusal(it->second.methods, r.method); !refusal.empty()) {
      errorResp(w, 405, refusal);
      return;
    }
    // The try covers the handler only until it returns; a function given to Reply::Stream runs
    // later, outside it.
    it->second.handler(r, w);
  } catch (const std::exception& e) {
    log::Printf("panic {} {}: {}", escapeControls(r.method), escapeControls(r.path), e.what());
    PanicReply(w);
  } catch (...) {
    log::Printf("panic {} {}: {}", escapeControls(r.method), escapeControls(r.path), "unknown exception");
    PanicReply(w);
  }
}

void Handle(const Mux& mux, std::string_view allowedHost, bool peerOk, const Request& r, Reply& w) {
  if (Admit(allowedHost, peerOk, r, w)) Dispatch(mux, r, w);
}

}  // namespace veltrane::app
