/*
 * Checks the structure of the two built-in prompt templates. Each starts with the same role
 * sentence, contains its required markers and placeholders in a fixed order, and ends with the
 * same closing instruction. load_prompt_template returns the very same object as the default
 * template.
 */
#include <string>

#include <gtest/gtest.h>

#include "ai/prompt_templates.hpp"

namespace {

const std::string ROLE_LINE =
    "你是一个专业的网页生成助手。请根据以下用户需求生成一个完整的、可直接运行的HTML页面（包含CSS和JavaScript）。";
const std::string CLOSING = "只返回完整的 HTML 代码，不要包含任何额外解释或 Markdown 包裹。代码必须是一个单独的 HTML 文件，可直接在浏览器中运行。";

// Positions of the parts that must come in this order.
void expect_in_order(const std::string& text, const std::vector<std::string>& parts) {
    // Each search starts after the end of the previous match, so the parts must appear in the
    // given order without overlapping.
    std::size_t at = 0;
    for (const auto& part : parts) {
        auto found = text.find(part, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << part;
        at = found + part.size();
    }
}

TEST(PromptTemplates, InternalTemplateStructure) {
    const std::string& t = ai::get_internal_prompt_template();
    // rfind at position 0 tests that the template starts with the role line.
    EXPECT_EQ(t.rfind(ROLE_LINE, 0), 0u);
    expect_in_order(t, {"【重要要求】", "student_id", "\"teacher\"", "\"activity_id\"", "/api/submit",
                        "application/json", "/api/submissions", "用户具体要求：\n{{prompt}}",
                        "参考文件内容（如果有）：\n{{ref_content}}", "输出要求：\n" + CLOSING});
    // The last closing text must sit at the very end, so nothing follows it, not even a newline.
    EXPECT_EQ(t.size() - CLOSING.size(), t.rfind(CLOSING));
}

TEST(PromptTemplates, DefaultTemplateStructure) {
    const std::string& t = ai::get_default_prompt_template();
    // Compares addresses, not contents.
    EXPECT_EQ(&t, &ai::load_prompt_template());
    EXPECT_EQ(t.rfind(ROLE_LINE, 0), 0u);
    expect_in_order(t, {"数据中台接口规范", "/api/submit", "multipart/form-data", "\"data\"", "\"files\"",
                        "/api/submissions", "limit", "offset", "\"_meta\"", "\"submissions\"",
                        "/templates/{{teacher}}/uploads/{{activity_id}}/", "生成要求：",
                        "参考文件内容（如果有）：\n{{ref_content}}", "用户具体要求：\n{{prompt}}",
                        "输出要求：\n" + CLOSING});
    // The default template has no {{task}} placeholder.
    EXPECT_EQ(t.find("{{task}}"), std::string::npos);
}

}  // namespace
