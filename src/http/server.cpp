// The HTTP server: Asio I/O on two threads, handlers on their own pool, so idle keep-alive
// connections and slow uploads hold no handler thread. The only Beast translation unit.
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/detail.hpp"
#include "http/handler_pool.hpp"
#include "http/http.hpp"

namespace http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Each I/O thread runs its own io_context, and accept() hands new connections to them in turn.
// With two contexts, successive connections go to ios[0], ios[1], ios[0] and so on.
constexpr int io_thread_count = 2;
// Size of the buffer each body read fills. The parser copies at most this many body bytes per
// async_read_some, and the flat buffer is reserved to match.
constexpr std::size_t body_chunk = 64 * 1024;
// Armed by read_header while waiting for a request head. body_timeout is armed before each body
// read. write_response clears the timer with expires_never, so neither limit applies while a
// response is being sent.
constexpr auto idle_timeout = std::chrono::seconds(120);
constexpr auto body_timeout = std::chrono::seconds(300);
// Sent as the Server header of every response by fill().
constexpr const char* server_name = "classroom-server";

// A byte range of an open file, in the shape Beast's file body wants.
class RangeFile {
public:
    RangeFile() = default;
    // Moving hands the descriptor over and leaves the source at -1, so only one object ever closes
    // a given descriptor.
    RangeFile(RangeFile&& other) noexcept { *this = std::move(other); }
    RangeFile& operator=(RangeFile&& other) noexcept {
        if (this != &other) {
            beast::error_code ignored;
            close(ignored);
            // The target closes its own descriptor before taking the other's, so reassigning an
            // open RangeFile does not leak the old one.
            fd_ = std::exchange(other.fd_, -1);
            offset_ = other.offset_;
            length_ = other.length_;
            pos_ = other.pos_;
        }
        return *this;
    }
    // A RangeFile owns the descriptor given to attach(). The descriptor is closed here, or when
    // the message holding it is reset.
    ~RangeFile() {
        beast::error_code ignored;
        close(ignored);
    }

    // Positions are relative to the window. With offset 1000 and length 500, a read at pos 200
    // preads from file byte 1200 and returns at most 300 bytes.
    void attach(int fd, std::uint64_t offset, std::uint64_t length) {
        fd_ = fd;
        offset_ = offset;
        length_ = length;
        pos_ = 0;
    }
    bool is_open() const { return fd_ >= 0; }
    void close(beast::error_code& ec) {
        ec = {};
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Opening by name is refused; a file only arrives through attach(). size() reports the window
    // length rather than the file size, so Content-Length matches the byte range being sent.
    void open(char const*, beast::file_mode, beast::error_code& ec) { ec = beast::errc::make_error_code(beast::errc::not_supported); }
    std::uint64_t size(beast::error_code& ec) const {
        ec = {};
        return length_;
    }
    std::uint64_t pos(beast::error_code& ec) const {
        ec = {};
        return pos_;
    }
    // seek does no bounds check. A position at or past length_ simply makes read() return 0.
    void seek(std::uint64_t offset, beast::error_code& ec) {
        ec = {};
        pos_ = offset;
    }
    std::size_t read(void* buffer, std::size_t n, beast::error_code& ec) {
        ec = {};
        if (pos_ >= length_) return 0;
        // The request is clamped to what is left of the window. With length 100, pos 90 and n
        // 65536, only 10 bytes are asked for.
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, length_ - pos_));
        for (;;) {
            ssize_t got = ::pread(fd_, buffer, n, static_cast<off_t>(offset_ + pos_));
            // A signal interrupting pread is retried rather than reported as an error.
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                ec = beast::error_code(errno, beast::system_category());
                return 0;
            }
            if (got == 0) {
                // The file shrank under us; end the answer rather than spin.
                ec = beast::errc::make_error_code(beast::errc::io_error);
                return 0;
            }
            pos_ += static_cast<std::uint64_t>(got);
            return static_cast<std::size_t>(got);
        }
    }
    // The body is read-only; Beast never gets to write into the file.
    std::size_t write(void const*, std::size_t, beast::error_code& ec) {
        ec = beast::errc::make_error_code(beast::errc::not_supported);
        return 0;
    }

private:
    int fd_ = -1;
    std::uint64_t offset_ = 0;
    std::uint64_t length_ = 0;
    std::uint64_t pos_ = 0;
};

using FileBody = bhttp::basic_file_body<RangeFile>;

// Each connection needs a descriptor, plus files being sent or spooled.
void raise_descriptor_limit(int connections) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    // Allows two descriptors per connection plus 256 spare. For 1000 connections that is 2256,
    // capped at the hard limit. The soft limit is only ever raised, and a failing setrlimit is
    // ignored.
    rlim_t wanted = static_cast<rlim_t>(connections) * 2 + 256;
    if (limit.rlim_max != RLIM_INFINITY) wanted = std::min(wanted, limit.rlim_max);
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return;
    limit.rlim_cur = wanted;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Only the numeric value of the Beast error is kept, reinterpreted in the system category. The
// caller's text becomes the prefix of what().
std::system_error to_std(const beast::error_code& ec, const std::string& what) {
    return std::system_error(std::error_code(ec.value(), std::system_category()), what);
}

}  // namespace

namespace {

// Everything the connections share with the server.
struct ServerState {
    ServerState(const Router& router, ServerOptions options) : router(router), options(std::move(options)) {}

    // Held by reference, so the router must outlive the server.
    const Router& router;
    ServerOptions options;
    // One single-threaded context per I/O thread: a connection lives on one of them, so its
    // handlers need no strand and a finished request wakes at most that one thread.
    std::vector<std::unique_ptr<asio::io_context>> ios;
    // Round-robin counter used only by accept(), which runs on the acceptor's context.
    std::size_t next_io = 0;
    // Keeps a context without connections running.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
    std::unique_ptr<detail::HandlerPool> handlers;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<asio::steady_timer> retry_timer;
    std::vector<std::thread> io_threads;
    // Read back from the bound socket, so a requested port of 0 reports the port the OS actually
    // picked.
    std::uint16_t bound_port = 0;

    // Touched on the acceptor's strand only.
    int active = 0;
    // True while an async_accept is outstanding. connection_closed and the retry timer check it so
    // they never start a second accept at the same time.
    bool accepting = false;
    // Atomic because Session code on both I/O threads reads it, and stop() sets it from another
    // thread.
    std::atomic<bool> stopping{false};

    std::mutex state_mutex;
    std::condition_variable state_changed;
    // Guarded by state_mutex. start() sets it last, stop() clears it, and wait() sleeps until it
    // is false.
    bool running = false;

    void accept();
    void connection_closed();
};

// One per connection. Each pending operation captures a shared_ptr to the session, so it lives
// until the last completion handler returns. The request cycle is read_header, on_header, then
// read_body and on_body repeating, then dispatch. run_handler runs on the handler pool,
// write_response runs back on the connection's context, and after_write either loops or closes.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(ServerState& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {}

    // An upload abandoned mid-body leaves a spool file, which is deleted here. connection_closed
    // then lets the acceptor count the slot free.
    ~Session() {
        if (spool_fd_ >= 0) ::close(spool_fd_);
        if (!spool_path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove(spool_path_, ignored);
        }
        server_.connection_closed();
    }

    void start() {
        beast::error_code ec;
        auto remote = stream_.socket().remote_endpoint(ec);
        // If the peer address cannot be read, peer_ip_ stays empty.
        if (!ec) peer_ip_ = remote.address().to_string();
        // no_delay disables Nagle's algorithm, so small responses go out at once.
        stream_.socket().set_option(tcp::no_delay(true), ec);
        read_header();
    }

private:
    void read_header() {
        head_ = false;
        // A Beast parser handles a single message, so each request gets a fresh one. With no body
        // limit, the body size is bounded only by spool storage. A head over 64 KiB fails with
        // header_limit.
        parser_.emplace();
        parser_->body_limit(boost::none);
        parser_->header_limit(64 * 1024);
        stream_.expires_after(idle_timeout);
        // buffer_ may already hold the start of a pipelined request left over from the previous
        // read.
        bhttp::async_read_header(stream_, buffer_, *parser_,
                                 [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
    }

    void on_header(beast::error_code ec) {
        if (ec) {
            // A malformed request gets its answer; a closed or timed-out connection just ends.
            bool malformed = ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                             ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
            if (!malformed) return close();
            keep_alive_ = false;
            // A header_limit error becomes 431 and every other parse error 400. keep_alive_ is
            // false, so after_write closes the connection.
            response_ = Response::error_page(ec == bhttp::error::header_limit ? 431 : 400);
            return write_response();
        }
        auto& message = parser_->get();
        request_ = Request();
        request_.method = std::string(message.method_string());
        request_.target = std::string(message.target());
        std::string_view target = request_.target;
        // The target is split at the first '?'. For example, "/a?x=1" gives raw_path "/a" and
        // query "x=1". Without '?', substr(0, npos) keeps the whole target and the query stays
        // empty.
        std::size_t question = target.find('?');
        request_.raw_path = std::string(target.substr(0, question));
        request_.query_string = question == std::string_view::npos ? std::string{} : std::string(target.substr(question + 1));
        request_.path = percent_decode(request_.raw_path);
        request_.peer_ip = peer_ip_;
        request_.headers.reserve(16);
        for (const auto& field : message)
            request_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        keep_alive_ = message.keep_alive();
        head_ = request_.method == "HEAD";

        // The parser is already done after the head when the request carries no body, so the
        // request is dispatched without any body read.
        if (parser_->is_done()) return dispatch();
        if (detail::iequals(message[bhttp::field::expect], "100-continue")) {
            // The interim response is written as raw bytes. sizeof - 1 leaves out the array's
            // terminating NUL.
            static const char continue_line[] = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::async_write(stream_, asio::buffer(continue_line, sizeof continue_line - 1),
                              [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                  if (ec) return self->close();
                                  self->read_body();
                              });
            return;
        }
        read_body();
    }

    void read_body() {
        // Allocated on the first body read and freed in dispatch, so connections that send no body
        // never hold 64 KiB.
        if (!chunk_) {
            chunk_ = std::make_unique<char[]>(body_chunk);
            // The parser reads no more than the buffer holds; a tiny one means tiny reads.
            buffer_.reserve(body_chunk);
        }
        auto& body = parser_->get().body();
        // With buffer_body, the parser copies into data and shrinks size by the amount written.
        // on_body works out the bytes received from what is left.
        body.data = chunk_.get();
        body.size = body_chunk;
        stream_.expires_after(body_timeout);
        bhttp::async_read_some(stream_, buffer_, *parser_,
                               [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
    }

    void on_body(beast::error_code ec) {
        // need_buffer only means the chunk is full, so it counts as success here.
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) return close();
        // If the parser leaves 61440 of a 65536-byte chunk unused, got is 4096.
        std::size_t got = body_chunk - parser_->get().body().size;
        try {
            store_body(chunk_.get(), got);
        } catch (const std::exception&) {
            // No room for the body: answer and drop the connection (the rest is unread).
            keep_alive_ = false;
            response_ = Response::error_page(500);
            return write_response();
        }
        if (parser_->is_done()) return dispatch();
        read_body();
    }

    void store_body(const char* data, std::size_t size) {
        if (size == 0) return;
        // The body stays in memory while the total fits within spool_threshold. The first chunk
        // that would overflow it moves everything to a temp file, and every later chunk is
        // appended there.
        if (spool_fd_ < 0 && memory_.size() + size <= server_.options.spool_threshold) {
            memory_.append(data, size);
            return;
        }
        if (spool_fd_ < 0) {
            spool_fd_ = detail::make_temp_file(server_.options.spool_dir, "classroom-body-", spool_path_);
            detail::write_all(spool_fd_, memory_.data(), memory_.size());
            // Swapping with an empty string releases the memory's capacity, which clear() alone
            // would keep.
            std::string().swap(memory_);
        }
        detail::write_all(spool_fd_, data, size);
    }

    void dispatch() {
        if (chunk_) {
            chunk_.reset();
            // shrink_to_fit keeps any bytes still unread, such as a pipelined next request.
            buffer_.shrink_to_fit();
        }
        if (spool_fd_ >= 0) {
            ::close(spool_fd_);
            spool_fd_ = -1;
            // The exchange empties spool_path_, so the destructor will not delete a file the
            // request now owns.
            request_.set_body_file(std::exchange(spool_path_, {}));
        } else {
            request_.set_body_in_memory(std::move(memory_));
            // A moved-from string has an unspecified value; clearing it makes the next request
            // start from empty.
            memory_.clear();
        }
        // No read or write is pending on the socket from here until the post in run_handler. This
        // is why run_handler can use request_, response_ and plan_ on another thread.
        server_.handlers->post([self = shared_from_this()] { self->run_handler(); });
    }

    // On a handler thread.
    void run_handler() {
        response_ = server_.router.dispatch(request_);
        if (response_.file) {
            try {
                // If the file cannot be prepared, the client gets a 404 instead.
                plan_ = detail::prepare_file(request_, response_);
            } catch (const std::exception&) {
                response_ = Response::not_found();
            }
        }
        // The request's temporary files go now, on this thread, before the client hears back.
        request_ = Request();
        // Posting to the stream's executor puts the write back on the connection's own I/O thread.
        asio::post(stream_.get_executor(), [self = shared_from_this()] { self->write_response(); });
    }

    template <class Message>
    void fill(Message& message) {
        message.version(11);
        message.result(static_cast<unsigned>(response_.status));
        message.set(bhttp::field::server, server_name);
        // Framing headers from the handler are dropped. Beast sets them from keep_alive_ and the
        // chosen body, so they cannot contradict what is actually sent.
        for (const auto& [name, value] : response_.headers) {
            if (detail::iequals(name, "content-length") || detail::iequals(name, "connection") ||
                detail::iequals(name, "transfer-encoding"))
                continue;
            message.insert(name, value);
        }
        message.keep_alive(keep_alive_);
    }

    bool bodyless_status() const {
        // HTTP forbids a body on 1xx, 204 and 304 responses.
        return response_.status == 204 || response_.status == 304 || (response_.status >= 100 && response_.status < 200);
    }

    void write_response() {
        stream_.expires_never();
        // A file is streamed only when its descriptor is open and the method is not HEAD.
        // Content-Length is the window length reported by RangeFile::size().
        if (plan_.fd >= 0 && !head_) {
            auto& message = file_message_.emplace();
            fill(message);
            RangeFile file;
            file.attach(plan_.fd, plan_.offset, plan_.length);
            plan_ = {};
            beast::error_code ec;
            message.body().reset(std::move(file), ec);
            message.content_length(message.body().size());
            bhttp::async_write(stream_, message, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                self->after_write(ec);
            });
            return;
        }
        if (head_ || bodyless_status()) {
            auto& message = empty_message_.emplace();
            fill(message);
            // HEAD announces the length a GET would receive but sends no body. Because no
            // RangeFile takes the descriptor on this path, it is closed here.
            if (!bodyless_status()) message.content_length(plan_.fd >= 0 ? plan_.length : response_.body.size());
            if (plan_.fd >= 0) ::close(plan_.fd);
            plan_ = {};
            bhttp::async_write(stream_, message, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                self->after_write(ec);
            });
            return;
        }
        auto& message = string_message_.emplace();
        fill(message);
        message.body() = std::move(response_.body);
        message.content_length(message.body().size());
        bhttp::async_write(stream_, message, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->after_write(ec);
        });
    }

    void after_write(beast::error_code ec) {
        // Resetting the messages frees the body, and for file bodies closes the descriptor, before
        // the next request starts.
        file_message_.reset();
        empty_message_.reset();
        string_message_.reset();
        response_ = Response();
        // Once stopping is set, each connection closes after its current response instead of
        // waiting for another request.
        if (ec || !keep_alive_ || server_.stopping) return close();
        read_header();
    }

    void close() {
        beast::error_code ignored;
        // The FIN is sent before closing. Closing cancels pending operations, and the session is
        // freed once their handlers return.
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.socket().close(ignored);
    }

    ServerState& server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
    std::unique_ptr<char[]> chunk_;
    std::string memory_;
    int spool_fd_ = -1;
    std::filesystem::path spool_path_;
    std::string peer_ip_;
    bool keep_alive_ = true;
    bool head_ = false;
    Request request_;
    Response response_;
    // Only one of these is engaged per response, and it must stay alive until its async_write
    // completes.
    detail::FilePlan plan_;
    std::optional<bhttp::response<FileBody>> file_message_;
    std::optional<bhttp::response<bhttp::empty_body>> empty_message_;
    std::optional<bhttp::response<bhttp::string_body>> string_message_;
};

}  // namespace

struct Server::Impl : ServerState {
    using ServerState::ServerState;
};

void ServerState::accept() {
    accepting = true;
    // The new socket is bound to the chosen context. The completion handler itself runs on the
    // acceptor's context, ios[0], which is the only place active, accepting and next_io change.
    auto& target = *ios[next_io++ % ios.size()];
    acceptor->async_accept(target.get_executor(), [this](beast::error_code ec, tcp::socket socket) {
        accepting = false;
        if (stopping) return;
        if (!ec) {
            ++active;
            std::make_shared<Session>(*this, std::move(socket))->start();
        } else if (ec == asio::error::operation_aborted) {
            return;
        } else {
            // Out of descriptors or similar: try again shortly instead of spinning.
            retry_timer->expires_after(std::chrono::milliseconds(100));
            retry_timer->async_wait([this](beast::error_code wait_ec) {
                if (!wait_ec && !stopping && !accepting && active < options.max_connections) accept();
            });
            return;
        }
        // At the limit, further clients wait in the listen backlog until one closes.
        if (active < options.max_connections) accept();
    });
}

void ServerState::connection_closed() {
    // Session destructors can run on any thread. Posting keeps active and accepting on the
    // acceptor's context. During stop() the post is skipped, because the acceptor is about to be
    // destroyed.
    if (stopping) return;
    asio::post(acceptor->get_executor(), [this] {
        --active;
        if (!stopping && !accepting && active < options.max_connections) accept();
    });
}

Server::Server(const Router& router, ServerOptions options) : impl_(std::make_unique<Impl>(router, std::move(options))) {}

Server::~Server() { stop(); }

// Order matters. The contexts come first, then the acceptor opens, binds and listens, throwing and
// clearing state on failure. Next come the descriptor limit and the handler pool, and the first
// accept is posted before any thread runs.
void Server::start() {
    Impl& s = *impl_;
    // A concurrency hint of 1 tells Asio that each context is driven by a single thread.
    for (int i = 0; i < io_thread_count; ++i) s.ios.push_back(std::make_unique<asio::io_context>(1));
    s.acceptor = std::make_unique<tcp::acceptor>(s.ios[0]->get_executor());
    beast::error_code ec;
    auto address = asio::ip::make_address(s.options.address, ec);
    if (ec) throw to_std(ec, "bad listen address " + s.options.address);
    tcp::endpoint endpoint(address, s.options.port);
    s.acceptor->open(endpoint.protocol(), ec);
    if (!ec) s.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) s.acceptor->bind(endpoint, ec);
    if (!ec) s.acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        s.acceptor.reset();
        s.ios.clear();
        throw to_std(ec, "cannot listen on " + s.options.address + ":" + std::to_string(s.options.port));
    }
    s.bound_port = s.acceptor->local_endpoint().port();
    s.retry_timer = std::make_unique<asio::steady_timer>(s.acceptor->get_executor());
    raise_descriptor_limit(s.options.max_connections);
    s.handlers = std::make_unique<detail::HandlerPool>(std::max(1, s.options.handler_threads));
    s.stopping = false;
    asio::post(s.acceptor->get_executor(), [&s] { s.accept(); });
    for (auto& io : s.ios) {
        // Work guards keep run() from returning while a context has no pending operations.
        s.keep_running.push_back(asio::make_work_guard(*io));
        s.io_threads.emplace_back([&io] { io->run(); });
    }
    // running is set only once the threads are up, so wait() cannot return before start()
    // finishes.
    std::lock_guard lock(s.state_mutex);
    s.running = true;
}

std::uint16_t Server::port() const { return impl_->bound_port; }

void Server::wait() {
    std::unique_lock lock(impl_->state_mutex);
    impl_->state_changed.wait(lock, [this] { return !impl_->running; });
}

void Server::stop() {
    Impl& s = *impl_;
    {
        std::lock_guard lock(s.state_mutex);
        // A second call, or a call on a server that never started, returns here.
        if (!s.running) return;
    }
    // Set before the contexts are destroyed. Sessions dying in ios.clear() then skip
    // connection_closed's post to the acceptor.
    s.stopping = true;
    for (auto& io : s.ios) io->stop();
    for (auto& thread : s.io_threads) thread.join();
    s.io_threads.clear();
    // The I/O threads are joined first. A handler finishing after that posts into a stopped
    // context, where the post never runs.
    s.handlers->stop();
    // Dropping the contexts closes every connection; pending requests go with it.
    s.keep_running.clear();
    s.retry_timer.reset();
    s.acceptor.reset();
    s.ios.clear();
    s.handlers.reset();
    {
        std::lock_guard lock(s.state_mutex);
        s.running = false;
    }
    // Wakes any thread blocked in wait().
    s.state_changed.notify_all();
}

}  // namespace http
