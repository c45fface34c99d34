// multipart/form-data: read in chunks from memory or the spooled body; file parts are
// written to temporary files as they are read, so no upload is ever held whole in memory.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <system_error>

#include "http/detail.hpp"
#include "http/http.hpp"

namespace http {

namespace {

constexpr std::size_t max_parts = 1000;
constexpr std::size_t max_part_header = 64 * 1024;
constexpr std::size_t chunk_size = 64 * 1024;

// A sliding window over the body. buffer_ holds unread bytes from pos_ onward and is refilled in
// 64 KiB chunks from the descriptor, or from the in-memory string when fd_ is negative.
class Reader {
public:
    Reader(const std::string& memory, int fd) : memory_(memory), fd_(fd) {}

    // Consumes up to and including `needle`, handing what lies before it to `sink`
    // (nullptr: discard). False when the body ends first.
    bool consume_until(std::string_view needle, const std::function<void(const char*, std::size_t)>& sink) {
        for (;;) {
            std::size_t found = buffer_.find(needle, pos_);
            if (found != std::string::npos) {
                if (sink && found > pos_) sink(buffer_.data() + pos_, found - pos_);
                pos_ = found + needle.size();
                return true;
            }
            // needle.size()-1 bytes are held back, because the needle may start in them and end in
            // the next chunk. Example: with a 4-byte needle and 10 unread bytes with no match, 7
            // bytes go to the sink and 3 are kept.
            std::size_t keep = needle.size() - 1;
            if (buffer_.size() - pos_ > keep) {
                std::size_t emit = buffer_.size() - pos_ - keep;
                if (sink) sink(buffer_.data() + pos_, emit);
                pos_ += emit;
            }
            if (!refill()) return false;
        }
    }

    // The next `count` bytes without consuming them (fewer at the end of the body).
    std::string_view peek(std::size_t count) {
        // Refills until `count` bytes are available or the body ends.
        while (buffer_.size() - pos_ < count && refill()) {
        }
        return std::string_view(buffer_).substr(pos_, count);
    }
    void skip(std::size_t count) { pos_ += std::min(count, buffer_.size() - pos_); }

private:
    bool refill() {
        // Consumed bytes are dropped first, so the buffer stays near one chunk plus the held tail.
        buffer_.erase(0, pos_);
        pos_ = 0;
        std::size_t old = buffer_.size();
        buffer_.resize(old + chunk_size);
        std::size_t got = 0;
        if (fd_ >= 0) {
            ssize_t n;
            do {
                n = ::read(fd_, buffer_.data() + old, chunk_size);
            } while (n < 0 && errno == EINTR);
            if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read request body");
            got = static_cast<std::size_t>(n);
        } else {
            got = std::min(chunk_size, memory_.size() - memory_pos_);
            memory_.copy(buffer_.data() + old, got, memory_pos_);
            memory_pos_ += got;
        }
        buffer_.resize(old + got);
        // Zero bytes read means the body has ended; a read error other than EINTR throws.
        return got > 0;
    }

    const std::string& memory_;
    std::size_t memory_pos_ = 0;
    int fd_;
    std::string buffer_;
    std::size_t pos_ = 0;
};

struct PartHeaders {
    std::string name;
    std::optional<std::string> filename;
    std::string content_type;
};

// Lines are split on CRLF, and lines without a colon are skipped. When a header repeats, the last
// one wins.
PartHeaders parse_part_headers(std::string_view block) {
    PartHeaders result;
    while (!block.empty()) {
        std::size_t end = block.find("\r\n");
        std::string_view line = block.substr(0, end);
        block = end == std::string_view::npos ? std::string_view{} : block.substr(end + 2);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = detail::trim(line.substr(0, colon));
        std::string_view value = detail::trim(line.substr(colon + 1));
        if (detail::iequals(key, "content-type")) {
            result.content_type = std::string(value);
        } else if (detail::iequals(key, "content-disposition")) {
            result.name = detail::header_parameter(value, "name");
            std::string extended = detail::header_parameter(value, "filename*");
            // The extended form is charset'language'value, and the value starts after the second
            // quote; "UTF-8''a%20b" gives "a b". When this form is present it takes precedence
            // over the plain filename.
            std::size_t quote = extended.find('\'', extended.find('\'') + 1);
            if (!extended.empty() && quote != std::string::npos) {
                result.filename = percent_decode(std::string_view(extended).substr(quote + 1));
            } else {
                // Present-but-empty (filename="") still marks a file part.
                std::string lower(value);
                for (auto& c : lower)
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                // The lower-case search finds "FileName=" as well; "filename*=" does not contain
                // "filename=", so it cannot trigger this branch.
                if (lower.find("filename=") != std::string::npos) result.filename = detail::header_parameter(value, "filename");
            }
        }
    }
    return result;
}

// Owns the temporary file being written (fd and current) and covers every finished part. Unless
// disarmed, its destructor removes all of them, so a throw in mid-parse leaves no temporary files.
// The fd is closed even when disarmed.
struct Cleanup {
    std::vector<FilePart>* files;
    int fd = -1;
    std::filesystem::path current;
    bool armed = true;
    ~Cleanup() {
        if (fd >= 0) ::close(fd);
        if (!armed) return;
        std::error_code ignored;
        if (!current.empty()) std::filesystem::remove(current, ignored);
        for (const auto& part : *files) std::filesystem::remove(part.temp_path, ignored);
    }
};

}  // namespace

void FilePart::save_to(const std::filesystem::path& target) const {
    // The bytes are copied, replacing any existing target, and the temporary file stays in place.
    std::filesystem::copy_file(temp_path, target, std::filesystem::copy_options::overwrite_existing);
}

std::string FilePart::read_all() const {
    std::ifstream in(temp_path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read uploaded file " + temp_path.string());
    // Up to `size` bytes are read; a shorter file gives a shorter string through gcount.
    std::string data(static_cast<std::size_t>(size), '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<std::size_t>(in.gcount()));
    return data;
}

// The first match wins, and later fields of the same name are ignored.
std::optional<std::string> Multipart::field(std::string_view name) const {
    for (const auto& [key, value] : fields)
        if (key == name) return value;
    return std::nullopt;
}

const FilePart* Multipart::file(std::string_view name) const {
    for (const auto& part : files)
        if (part.field == name) return &part;
    return nullptr;
}

namespace detail {

Multipart parse_multipart(std::string_view content_type, const std::string& memory, const std::filesystem::path* file,
                          const std::filesystem::path& temp_dir) {
    // Without a boundary parameter the body cannot be split, so the request is answered 400.
    std::string boundary = header_parameter(content_type, "boundary");
    if (boundary.empty()) throw HttpError(400, "Missing boundary in multipart/form-data content type.");

    int body_fd = -1;
    if (file) {
        body_fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
        if (body_fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open spooled body");
    }
    struct CloseBody {
        int fd;
        ~CloseBody() {
            if (fd >= 0) ::close(fd);
        }
    } close_body{body_fd};

    Multipart result;
    Cleanup cleanup{&result.files, -1, {}, true};
    Reader reader(memory, body_fd);
    const std::string delimiter = "--" + boundary;
    // A part's content ends at CRLF followed by the delimiter, so the CRLF before a boundary never
    // becomes part of a value.
    const std::string part_end = "\r\n" + delimiter;

    // The preamble before the first delimiter is discarded.
    if (!reader.consume_until(delimiter, nullptr)) throw HttpError(400, "Invalid multipart body: no boundary.");
    std::size_t parts = 0;
    for (;;) {
        // "--" right after a delimiter marks the closing one, and the epilogue is never read.
        // Otherwise the bytes up to the blank line are the rest of the boundary line plus the part
        // headers.
        if (reader.peek(2) == "--") break;
        std::string block;
        bool header_ok = reader.consume_until("\r\n\r\n", [&](const char* data, std::size_t size) {
            // The size is checked before appending, so the header block never grows past 64 KiB.
            if (block.size() + size > max_part_header) throw HttpError(400, "Multipart part headers too large.");
            block.append(data, size);
        });
        if (!header_ok) throw HttpError(400, "Invalid multipart body: truncated part headers.");
        // Parts are counted before their content is read, so the 1001st part is refused with 413.
        if (++parts > max_parts) throw HttpError(413, "Maximum number of form parts exceeded (1000).");

        // The block starts with the rest of the boundary line (normally empty).
        std::size_t first_line = block.find("\r\n");
        PartHeaders headers =
            parse_part_headers(first_line == std::string::npos ? std::string_view{} : std::string_view(block).substr(first_line + 2));

        bool complete = false;
        // A filename attribute, even an empty one, sends the part to a temporary file. Without
        // one, the value is kept in memory whatever its size.
        if (headers.filename) {
            FilePart part;
            part.field = headers.name;
            part.filename = *headers.filename;
            part.content_type = headers.content_type;
            // The descriptor and path go into cleanup before any write, so a write failure or
            // truncation also removes this file.
            cleanup.fd = make_temp_file(temp_dir, "classroom-upload-", cleanup.current);
            std::uint64_t size = 0;
            complete = reader.consume_until(part_end, [&](const char* data, std::size_t length) {
                write_all(cleanup.fd, data, length);
                size += length;
            });
            ::close(cleanup.fd);
            cleanup.fd = -1;
            // The path moves into a part in result.files, which cleanup still covers until it is
            // disarmed.
            part.temp_path = std::move(cleanup.current);
            cleanup.current.clear();
            part.size = size;
            result.files.push_back(std::move(part));
        } else {
            std::string value;
            complete = reader.consume_until(part_end, [&](const char* data, std::size_t length) { value.append(data, length); });
            result.fields.emplace_back(headers.name, std::move(value));
        }
        // This check comes after the part is stored, so the destructor of cleanup also removes a
        // truncated part's file.
        if (!complete) throw HttpError(400, "Invalid multipart body: truncated part.");
    }
    // Disarming hands every temporary file over to the returned Multipart.
    cleanup.armed = false;
    return result;
}

}  // namespace detail

}  // namespace http
