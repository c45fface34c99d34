// "/api/submissions": the records of a teacher's activities, filtered, newest first, paged.
// Parsed and sorted records come from the record cache, which answers exactly what reading
// every file would.
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "collect/handlers.hpp"
#include "collect/record_cache.hpp"
#include "collect/submission_rules.hpp"

namespace collect {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t DEFAULT_LIMIT = 100;
constexpr std::int64_t MAX_LIMIT = 500;

// A decimal integer with an optional sign and surrounding blanks; anything else is absent.
// Values past the 64-bit range are cut to it.
std::optional<std::int64_t> parse_integer(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view view(*text);
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!view.empty() && blank(view.front())) view.remove_prefix(1);
    while (!view.empty() && blank(view.back())) view.remove_suffix(1);
    bool negative = false;
    if (!view.empty() && (view.front() == '+' || view.front() == '-')) {
        negative = view.front() == '-';
        view.remove_prefix(1);
    }
    if (view.empty() || !std::all_of(view.begin(), view.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), magnitude);
    (void)end;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (error == std::errc::result_out_of_range || magnitude > max) magnitude = max;
    auto value = static_cast<std::int64_t>(magnitude);
    return negative ? -value : value;
}

// Positions [offset, offset + limit) with negative positions counted from the end, the way
// the pages' own scripts slice arrays.
std::pair<std::size_t, std::size_t> page_bounds(std::size_t total, std::int64_t offset, std::int64_t limit) {
    auto clamp = [total](__int128 position) -> std::size_t {
        if (position < 0) position += static_cast<__int128>(total);
        if (position < 0) return 0;
        if (position > static_cast<__int128>(total)) return total;
        return static_cast<std::size_t>(position);
    };
    std::size_t start = clamp(offset);
    std::size_t stop = clamp(static_cast<__int128>(offset) + limit);
    return {start, std::max(start, stop)};
}

// The activity folders to read, in directory order.
std::vector<fs::path> chosen_folders(const fs::path& teacher_folder, const std::string& activity_id) {
    std::vector<fs::path> folders;
    std::error_code ec;
    if (!activity_id.empty()) {
        fs::path folder = teacher_folder / "data" / activity_id;
        if (is_safe_activity_id(activity_id) && fs::is_directory(folder, ec)) folders.push_back(folder);
        return folders;
    }
    fs::directory_iterator it(teacher_folder / "data", ec);
    if (ec) return folders;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        if (it->is_directory(type_ec)) folders.push_back(it->path());
    }
    return folders;
}

nlohmann::json answer(std::int64_t total, std::int64_t offset, std::int64_t limit, nlohmann::json submissions) {
    return {{"success", true}, {"total", total}, {"offset", offset}, {"limit", limit}, {"submissions", std::move(submissions)}};
}

}  // namespace

http::Response list_submissions(app::App& app, http::Request& request) {
    try {
        std::string teacher = request.query("teacher").value_or("");
        if (teacher.empty()) return refuse(400, "缺少必要参数: teacher");
        auto teacher_folder = safe_teacher_path(app.paths.template_folder, teacher);
        if (!teacher_folder) return refuse(400, "无效的教师用户名");
        std::string activity_id = request.query("activity_id").value_or("");
        std::string student_id = request.query("student_id").value_or("");
        std::int64_t limit = std::min(parse_integer(request.query("limit")).value_or(DEFAULT_LIMIT), MAX_LIMIT);
        std::int64_t offset = parse_integer(request.query("offset")).value_or(0);

        // Each folder's records come sorted newest first; a merge that prefers the earlier
        // folder on equal stamps gives the order of one stable sort over all of them.
        std::vector<RecordList> lists;
        std::vector<std::vector<const Record*>> sorted;
        std::size_t total = 0;
        for (const auto& folder : chosen_folders(*teacher_folder, activity_id)) {
            lists.push_back(app.record_cache.records(folder));
            auto& kept = sorted.emplace_back();
            for (const Record* record : lists.back()->newest_first) {
                if (!activity_id.empty() && record->activity_id != activity_id) continue;
                if (!student_id.empty() && record->student_id != student_id) continue;
                kept.push_back(record);
            }
            total += kept.size();
        }

        auto [start, stop] = page_bounds(total, offset, limit);
        nlohmann::json page = nlohmann::json::array();
        page.get_ref<nlohmann::json::array_t&>().reserve(stop - start);
        std::vector<std::size_t> heads(sorted.size(), 0);
        for (std::size_t position = 0; position < stop; ++position) {
            std::size_t best = sorted.size();
            for (std::size_t f = 0; f < sorted.size(); ++f) {
                if (heads[f] == sorted[f].size()) continue;
                if (best == sorted.size() || sorted[f][heads[f]]->sort_key > sorted[best][heads[best]]->sort_key) best = f;
            }
            const Record* next = sorted[best][heads[best]++];
            if (position >= start) page.push_back(next->value);
        }
        return http::Response::json(answer(static_cast<std::int64_t>(total), offset, limit, std::move(page)));
    } catch (const std::exception& e) {
        return refuse(500, std::string("服务器错误: ") + e.what());
    }
}

}  // namespace collect
