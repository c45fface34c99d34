// Route table: pattern matching, precedence, hooks, framework refusals and CORS for "/api/".
#include <algorithm>

#include "http/detail.hpp"
#include "http/http.hpp"

namespace http {

namespace {

// A compiled pattern piece: fixed text, a one-segment placeholder, or a `<path:...>` placeholder
// that may span slashes.
struct Token {
    enum Kind { literal, segment, rest } kind;
    std::string text;  // literal text, or the parameter name
};

struct Route {
    std::vector<std::string> methods;
    std::string pattern;
    std::vector<Token> tokens;
    Handler handler;
    // Precedence: fully literal segments, then segments with literal parts, then no <path:>.
    int literal_segments = 0;
    int mixed_segments = 0;
    bool has_rest = false;
    std::vector<int> segment_weights;  // per segment: 0 literal, 1 mixed, 2 placeholder, 3 rest
    // Registration index, used as the final tie-breaker.
    std::size_t order = 0;

    // Methods were uppercased in `compile`, but the request method is compared as given. A GET
    // route also accepts HEAD.
    bool accepts(std::string_view method) const {
        for (const auto& m : methods)
            if (m == method || (method == "HEAD" && m == "GET")) return true;
        return false;
    }
};

// Uppercases the methods and splits the pattern into tokens. A placeholder is "<name>" or
// "<converter:name>". Only "path" changes the kind, so any other converter still matches one
// segment with no conversion. A '<' without '>' throws invalid_argument.
Route compile(std::vector<std::string> methods, const std::string& pattern, Handler handler, std::size_t order) {
    Route route;
    route.methods = std::move(methods);
    for (auto& m : route.methods)
        for (auto& c : m)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    route.pattern = pattern;
    route.handler = std::move(handler);
    route.order = order;

    std::size_t i = 0;
    std::string literal;
    while (i < pattern.size()) {
        if (pattern[i] == '<') {
            std::size_t close = pattern.find('>', i);
            if (close == std::string::npos) throw std::invalid_argument("bad route pattern: " + pattern);
            if (!literal.empty()) route.tokens.push_back({Token::literal, std::exchange(literal, {})});
            std::string name = pattern.substr(i + 1, close - i - 1);
            Token::Kind kind = Token::segment;
            std::size_t colon = name.find(':');
            if (colon != std::string::npos) {
                std::string converter = name.substr(0, colon);
                name = name.substr(colon + 1);
                if (converter == "path") kind = Token::rest;
            }
            route.tokens.push_back({kind, name});
            i = close + 1;
        } else {
            literal += pattern[i++];
        }
    }
    if (!literal.empty()) route.tokens.push_back({Token::literal, literal});

    // Weigh each "/"-separated segment of the pattern.
    std::size_t start = pattern.empty() || pattern[0] != '/' ? 0 : 1;
    while (start <= pattern.size()) {
        std::size_t slash = start;
        int depth = 0;
        while (slash < pattern.size() && (pattern[slash] != '/' || depth > 0)) {
            if (pattern[slash] == '<') ++depth;
            if (pattern[slash] == '>') --depth;
            ++slash;
        }
        std::string_view segment = std::string_view(pattern).substr(start, slash - start);
        int weight;
        // Any segment containing `<path:` marks the whole route as having a rest placeholder.
        if (segment.find("<path:") != std::string_view::npos) {
            weight = 3;
            route.has_rest = true;
        } else if (segment.find('<') == std::string_view::npos) {
            weight = 0;
            ++route.literal_segments;
        } else if (segment.front() == '<' && segment.back() == '>' && segment.find('<', 1) == std::string_view::npos) {
            weight = 2;
        } else {
            weight = 1;
            ++route.mixed_segments;
        }
        route.segment_weights.push_back(weight);
        if (slash >= pattern.size()) break;
        start = slash + 1;
    }
    return route;
}

// Strict ordering used by upper_bound. "/users/me" (two literal segments) beats "/users/<id>"
// (one). With equal counts, weights compare lexicographically, so a literal earlier in the path
// wins. Registration order decides last.
bool outranks(const Route& a, const Route& b) {
    if (a.literal_segments != b.literal_segments) return a.literal_segments > b.literal_segments;
    if (a.mixed_segments != b.mixed_segments) return a.mixed_segments > b.mixed_segments;
    if (a.has_rest != b.has_rest) return !a.has_rest;
    if (a.segment_weights != b.segment_weights) return a.segment_weights < b.segment_weights;
    return a.order < b.order;
}

// Backtracking match; a placeholder is never empty and a one-segment placeholder never
// holds "/".
bool match_tokens(const std::vector<Token>& tokens, std::size_t index, std::string_view path,
                  std::map<std::string, std::string>& params) {
    // Succeeds only when tokens and path run out together.
    if (index == tokens.size()) return path.empty();
    const Token& token = tokens[index];
    if (token.kind == Token::literal) {
        if (!path.starts_with(token.text)) return false;
        return match_tokens(tokens, index + 1, path.substr(token.text.size()), params);
    }
    std::size_t limit = path.size();
    if (token.kind == Token::segment) {
        std::size_t slash = path.find('/');
        if (slash != std::string_view::npos) limit = slash;
    } else if (!path.empty() && path.front() == '/') {
        return false;
    }
    // One-segment values take as much as they can, paths as little (then grow).
    for (std::size_t n = 1; n <= limit; ++n) {
        // Example: pattern "/f/<path:p>/edit" on "/f/a/b/edit". The path token tries "a", whose
        // remainder fails, then "a/b", which succeeds. Params are written only on the successful
        // return path, so failed attempts leave no entries.
        std::size_t length = token.kind == Token::segment ? limit - n + 1 : n;
        if (match_tokens(tokens, index + 1, path.substr(length), params)) {
            params[token.text] = std::string(path.substr(0, length));
            return true;
        }
    }
    return false;
}

// "/api" itself is not an API path.
bool is_api_path(const std::string& path) { return path.starts_with("/api/"); }

// With no Origin header, any origin is allowed. Otherwise the origin is echoed and Vary: Origin is
// added so caches key on it. `set_header` overrides any value the handler set.
void add_cors(const Request& request, Response& response) {
    std::string origin = request.header("Origin");
    if (origin.empty()) {
        response.set_header("Access-Control-Allow-Origin", "*");
    } else {
        response.set_header("Access-Control-Allow-Origin", origin);
        response.add_header("Vary", "Origin");
    }
}

}  // namespace

struct Router::Impl {
    // Insertion uses upper_bound with `outranks`, so the first match in a scan has the highest
    // precedence.
    std::vector<Route> routes;  // kept in precedence order
    std::vector<Hook> hooks;
    // Optional. When it is unset, dispatch logs nothing.
    std::function<void(const std::string&)> log_error;

    Response decide(Request& request) const;
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

void Router::route(std::vector<std::string> methods, const std::string& pattern, Handler handler) {
    // The current route count becomes `order`, so among equal patterns the earlier registration
    // stays first.
    Route route = compile(std::move(methods), pattern, std::move(handler), impl_->routes.size());
    auto position = std::upper_bound(impl_->routes.begin(), impl_->routes.end(), route, outranks);
    impl_->routes.insert(position, std::move(route));
}

void RouteGroup::route(std::vector<std::string> methods, const std::string& pattern, Handler handler) {
    std::string full = prefix_;
    // Drops one duplicate slash: "/api/" plus "/x" gives "/api/x". No slash is added when neither
    // side has one.
    if (!full.empty() && full.back() == '/' && !pattern.empty() && pattern.front() == '/') full.pop_back();
    router_.route(std::move(methods), full + pattern, std::move(handler));
}

void Router::before(Hook hook) { impl_->hooks.push_back(std::move(hook)); }

void Router::on_error(std::function<void(const std::string&)> log) { impl_->log_error = std::move(log); }

Response Router::Impl::decide(Request& request) const {
    // Hooks run in registration order before matching and may change the request. Anything they
    // throw is handled by dispatch.
    for (const auto& hook : hooks) hook(request);

    const Route* chosen = nullptr;
    std::vector<std::string> allowed;
    std::map<std::string, std::string> params;
    // Scans every route in precedence order. The first route that matches the path and accepts the
    // method wins, while every path match contributes its methods to Allow.
    for (const auto& route : routes) {
        std::map<std::string, std::string> found;
        if (!match_tokens(route.tokens, 0, request.path, found)) continue;
        for (const auto& m : route.methods) allowed.push_back(m);
        if (!chosen && route.accepts(request.method)) {
            chosen = &route;
            params = std::move(found);
        }
    }
    if (chosen) {
        request.params = std::move(params);
        return chosen->handler(request);
    }
    // No pattern matched the path, so the result is 404 whatever the method.
    if (allowed.empty()) return Response::not_found();

    // Adds HEAD when GET is present and always adds OPTIONS, then sorts and de-duplicates. A route
    // with GET and POST gives "GET, HEAD, OPTIONS, POST".
    if (std::find(allowed.begin(), allowed.end(), "GET") != allowed.end()) allowed.push_back("HEAD");
    allowed.push_back("OPTIONS");
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;

    // OPTIONS without an explicit route returns a default Response with Allow. On /api/ paths it
    // also answers a CORS preflight, echoing the requested headers and allowing caching for a day.
    if (request.method == "OPTIONS") {
        Response response;
        response.set_header("Allow", allow);
        if (is_api_path(request.path)) {
            response.set_header("Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
            std::string asked = request.header("Access-Control-Request-Headers");
            if (!asked.empty()) response.set_header("Access-Control-Allow-Headers", asked);
            response.set_header("Access-Control-Max-Age", "86400");
        }
        return response;
    }
    // The path matched but no route accepts the method, so the result is 405 with Allow.
    Response response = Response::error_page(405);
    response.set_header("Allow", allow);
    return response;
}

// An HttpError becomes a page with its status and its message as the description. Other exceptions
// are logged if a logger is set, and the client gets the generic 500 page without the message.
// CORS headers are added afterwards on /api/ paths, to errors too.
Response Router::dispatch(Request& request) const {
    Response response;
    try {
        response = impl_->decide(request);
    } catch (const HttpError& error) {
        response = Response::error_page(error.status(), error.what());
    } catch (const std::exception& error) {
        if (impl_->log_error) impl_->log_error(request.method + " " + request.path + ": " + error.what());
        response = Response::error_page(500);
    } catch (...) {
        if (impl_->log_error) impl_->log_error(request.method + " " + request.path + ": unknown error");
        response = Response::error_page(500);
    }
    if (is_api_path(request.path)) add_cors(request, response);
    return response;
}

}  // namespace http
