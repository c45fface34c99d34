/*
 * Builds the application object from its settings and runs its start and stop sequence. The
 * constructor wires the stores together. initialize_data loads accounts and shared data, then
 * starts the auto-save and SMS-cleanup workers. shutdown, which the destructor also calls, stops
 * those workers and writes any teacher data still unsaved.
 */
#include "app/app.hpp"

#include <exception>
#include <string>

namespace app {

// Members are initialized in their declaration order in app.hpp. So paths is built from the
// moved-in settings member, and accounts gets the resolved initial password before teacher_data
// and shared_data take it by reference; reordering the header members would change this.
App::App(Settings settings_in, util::Log& log_in)
    : settings(std::move(settings_in)),
      paths(Paths::make(settings.home, settings.resources)),
      log(log_in),
      accounts(paths, log, store::resolve_initial_password(paths, settings.initial_password, log)),
      teacher_data(accounts, log),
      shared_data(accounts, log),
      verification(log),
      captchas(settings.captcha_test_code, log) {
    // The account store is linked to teacher data only after construction, because teacher_data is
    // built after accounts and holds a reference to it.
    accounts.attach_teacher_data(&teacher_data);
}

// An exception must not leave a destructor, so a failed final save is only logged here.
App::~App() {
    try {
        shutdown();
    } catch (const std::exception& e) {
        log.line(std::string("❌ 关闭时保存失败: ") + e.what());
    }
}

void App::initialize_data() {
    log.line("🚀 初始化数据系统...");
    accounts.ensure_directories();
    store::ojson accounts_data;
    try {
        accounts_data = accounts.load_accounts();
    } catch (const store::StoreError&) {
        log.line("❌ 致命错误: 无法加载 accounts.json，程序将退出。请检查文件或修复后重试。");
        // The error is logged, then rethrown so the caller can abort start-up.
        throw;
    }
    // A key that is missing or not an array counts as zero in the log line.
    auto count = [&](const char* key) {
        return accounts_data.contains(key) && accounts_data[key].is_array() ? accounts_data[key].size() : 0;
    };
    log.line("✅ 账号数据已加载: " + std::to_string(count("teachers")) + " 位教师, " +
             std::to_string(count("students")) + " 名学生, " + std::to_string(count("classes")) + " 个班级");
    shared_data.load_shared_data_to_memory();
    auto shared = shared_data.get_shared_data();
    std::size_t prompts = shared.contains("promptTemplates") && shared["promptTemplates"].is_array()
                              ? shared["promptTemplates"].size()
                              : 0;
    log.line("✅ 共享数据已加载: " + std::to_string(prompts) + " 个提示词模板");
    teacher_data.start_auto_save();
    verification.start_sms_cleanup();
    log.line("✅ 数据系统初始化完成");
}

void App::shutdown() {
    verification.stop_sms_cleanup();
    teacher_data.stop_auto_save();
    // Changes since the last auto-save pass would otherwise be lost.
    teacher_data.save_modified();
}

}  // namespace app
