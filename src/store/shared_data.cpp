/*
 * Holds the four shared template lists in one JSON object cached in memory, loading each list from
 * its own file on first use and writing all four back whenever the whole object is replaced. A
 * missing file is seeded with one built-in sample for its list. The recursive mutex lets
 * get_shared_data and update_shared_data call the loader and saver while already holding it, and
 * lets a route keep it across its own read and update.
 */
#include "store/shared_data.hpp"

#include <utility>

#include "util/json_file.hpp"
#include "util/time_format.hpp"

namespace store {

namespace fs = std::filesystem;

namespace {

// Each list lives in its own file under data/shared, in this order.
constexpr std::pair<const char*, const char*> kSharedFiles[] = {
    {"promptTemplates", "prompt_templates"},
    {"interactiveTemplates", "interactive_templates"},
    {"assignmentTemplates", "assignment_templates"},
    {"pageTemplates", "page_templates"},
};

}  // namespace

SharedDataStore::SharedDataStore(AccountStore& accounts, util::Log& log) : accounts_(accounts), log_(log) {}

// Keys match the first names in kSharedFiles, so defaults[key] in the loader finds each list;
// every dated entry shares one timestamp, and the page sample carries no creator or timestamp.
ojson SharedDataStore::get_empty_shared_data() {
    const std::string now = util::now_iso();

    ojson prompt = ojson::object();
    prompt["id"] = "chinese_reading";
    prompt["name"] = "语文阅读理解模板";
    prompt["content"] =
        "请生成一道高中语文阅读理解题，要求：\n"
        "1. 提供一篇500-800字的现代文阅读材料\n"
        "2. 设置3-5个理解性问题\n"
        "3. 问题类型包括：主旨概括、细节理解、词句赏析、作者观点分析\n"
        "4. 提供详细的参考答案和评分标准\n"
        "5. 分值设置为15-20分";
    prompt["type"] = "text";
    prompt["subject"] = "语文";
    prompt["difficulty"] = "中等";
    prompt["creator"] = "admin";
    prompt["createdAt"] = now;

    ojson interactive = ojson::object();
    interactive["id"] = "chemistry_experiment";
    interactive["name"] = "化学实验模拟";
    interactive["description"] = "模拟化学实验的交互式学习";
    interactive["code"] = "<div class='chemistry-experiment'>化学实验模拟代码...</div>";
    interactive["type"] = "chemistry";
    interactive["creator"] = "admin";
    interactive["createdAt"] = now;

    ojson assignment = ojson::object();
    assignment["id"] = "math_homework";
    assignment["name"] = "数学作业模板";
    assignment["description"] = "包含选择题、填空题和计算题的数学作业";
    assignment["content"] =
        "请根据以下要求生成数学作业：\n"
        "1. 包含5道选择题\n"
        "2. 包含5道填空题\n"
        "3. 包含3道计算题\n"
        "4. 难度适中，适合初中学生";
    assignment["subject"] = "数学";
    assignment["difficulty"] = "中等";
    assignment["questionTypes"] = ojson::array({"choice", "fill", "text"});
    assignment["estimatedTime"] = 60;
    assignment["creator"] = "admin";
    assignment["createdAt"] = now;
    assignment["updatedAt"] = now;

    ojson page = ojson::object();
    page["id"] = "regular_001";
    page["name"] = "单选题练习";
    page["subject"] = "通用";
    page["difficulty"] = "简单";
    page["description"] = "包含5道单选题，自动评分。";
    page["content"] =
        "生成一个单选题练习页面，包含5道题目（内容可自定，例如数学、语文等）。每道题提供四个选项，学生点击选择答案。"
        "全部答完后点击“提交”按钮，页面会自动计算并显示得分。适合课堂快速测验。";
    page["category"] = "regular";

    ojson data = ojson::object();
    data["promptTemplates"] = ojson::array({prompt});
    data["interactiveTemplates"] = ojson::array({interactive});
    data["assignmentTemplates"] = ojson::array({assignment});
    data["pageTemplates"] = ojson::array({page});
    return data;
}

// Only the first call touches disk; later calls return at once because the cache is set. Example:
// a missing page_templates file yields the default page list both in the cache and on disk, while
// a file that fails to parse yields the default in memory only.
void SharedDataStore::load_shared_data_to_memory() {
    std::lock_guard lock(mutex_);
    if (shared_data_cache_) return;
    ojson defaults = get_empty_shared_data();
    ojson data = ojson::object();
    for (const auto& [key, file_name] : kSharedFiles) {
        fs::path file = accounts_.get_shared_data_file(file_name);
        try {
            if (fs::exists(file)) {
                data[key] = util::parse_json(util::read_file(file));
            } else {
                data[key] = defaults[key];
                // A failure to create the folder or write the file lands in the catch below, which
                // keeps the default in memory.
                fs::create_directories(file.parent_path());
                util::write_json_file(file, data[key]);
            }
        } catch (const std::exception& e) {
            // The broken file stays as it is until the next shared save replaces it.
            log_.line(std::string("❌ 加载共享数据失败: ") + e.what());
            data[key] = defaults[key];
        }
    }
    const ojson& pages = data["pageTemplates"];
    // A list read from a file may be any JSON value; a scalar counts as 0 in the log line.
    std::size_t page_count = pages.is_array() || pages.is_object() ? pages.size() : 0;
    shared_data_cache_ = std::move(data);
    log_.line("✅ 共享数据已加载到内存，包含 pageTemplates: " + std::to_string(page_count) + " 个");
}

ojson SharedDataStore::get_shared_data() {
    std::lock_guard lock(mutex_);
    load_shared_data_to_memory();
    // Returns a copy, so a caller's edits reach the cache only through update_shared_data.
    return *shared_data_cache_;
}

void SharedDataStore::update_shared_data(ojson new_shared_data) {
    std::lock_guard lock(mutex_);
    // The cache takes the new object before the write, so readers see it whatever the write
    // reports; the boolean from the save is not passed on.
    shared_data_cache_ = std::move(new_shared_data);
    save_shared_data_to_disk(*shared_data_cache_);
}

bool SharedDataStore::save_shared_data_to_disk(const ojson& shared_data) {
    std::lock_guard lock(mutex_);
    try {
        for (const auto& [key, file_name] : kSharedFiles) {
            // Checked per key inside the loop: if "pageTemplates" is missing, the first three
            // files are already rewritten when the throw turns into a false return.
            if (!shared_data.is_object() || !shared_data.contains(key)) {
                throw std::runtime_error(std::string("缺少 ") + key);
            }
            util::write_json_file(accounts_.get_shared_data_file(file_name), shared_data[key]);
        }
        log_.line("💾 共享数据已成功保存到磁盘");
        return true;
    } catch (const std::exception& e) {
        log_.line(std::string("❌ 保存共享数据到磁盘失败: ") + e.what());
        return false;
    }
}

}  // namespace store
