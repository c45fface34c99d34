/*
 * Defines the two built-in prompt texts as namespace-scope strings, plus three accessors that
 * return references to them, so every caller shares one copy instead of building the text per
 * request. Both texts are raw literals delimited by TPL, which lets them hold quotes, braces and
 * JavaScript examples without escapes. Callers replace the "{{prompt}}" and "{{ref_content}}"
 * markers themselves; nothing here does any substitution. The strings are globals with dynamic
 * initialization, so reading them from another translation unit's static initializer would depend
 * on initialization order.
 */
#include "ai/prompt_templates.hpp"

namespace ai {

// The internal prompt fixes one contract for the generated page. It needs a student-number field
// sent as student_id, and hidden teacher and activity_id inputs filled from the URL path: segment
// 2 and the second-to-last segment, each URL-decoded, so "/templates/t1/quiz/a.html" gives "t1"
// and "quiz". It posts JSON to the page's origin plus "/api/submit" and disables the button while
// the request runs. The user's request comes before the reference file, and the reply must be bare
// HTML with no Markdown fence.
const std::string INTERNAL_PROMPT_TEMPLATE = R"TPL(你是一个专业的网页生成助手。请根据以下用户需求生成一个完整的、可直接运行的HTML页面（包含CSS和JavaScript）。

【重要要求】
生成的页面必须把学生填写的数据提交到服务器，请严格遵守以下规则：

1. 必须包含的元素：
   - 学号输入框：学生在这里填写学号，提交时它的值作为 student_id 发送；
   - 两个隐藏输入框：<input type="hidden" name="teacher" id="teacher"> 和 <input type="hidden" name="activity_id" id="activity_id">，它们的值由脚本填写；
   - 提交按钮。

2. 隐藏输入框的填写方法：页面位于 /templates/{teacher}/{activity_id}/xxx.html 形式的路径下。把页面 URL 的路径按 "/" 拆分：教师用户名是第三段（下标 2）经 URL 解码后的值，活动标识是倒数第二段经 URL 解码后的值。例如：

   const parts = window.location.pathname.split('/');
   document.getElementById('teacher').value = decodeURIComponent(parts[2] || '');
   document.getElementById('activity_id').value = decodeURIComponent(parts[parts.length - 2] || '');

3. 提交数据：使用 POST 方法，Content-Type 为 "application/json"，提交到由页面来源和 "/api/submit" 组成的绝对地址（window.location.origin + '/api/submit'）。请求体包含 "teacher"、"activity_id"、"student_id" 以及表单中的其他数据。提交期间禁用提交按钮并显示加载状态，结束后显示提交成功或失败的提示。例如：

   submitButton.disabled = true;
   submitButton.textContent = '提交中...';
   try {
     const response = await fetch(window.location.origin + '/api/submit', {
       method: 'POST',
       headers: { 'Content-Type': 'application/json' },
       body: JSON.stringify({
         teacher: document.getElementById('teacher').value,
         activity_id: document.getElementById('activity_id').value,
         student_id: document.getElementById('student_id').value,
         answers: collectAnswers()
       })
     });
     const result = await response.json();
     showMessage(response.ok && result.success ? '提交成功' : '提交失败：' + (result.message || response.status));
   } catch (error) {
     showMessage('提交失败：' + error.message);
   } finally {
     submitButton.disabled = false;
     submitButton.textContent = '提交';
   }

4. （可选）如果需求中要求展示或分析数据：使用 GET 方法请求页面来源和 "/api/submissions" 组成的地址，带上 "teacher" 和 "activity_id" 参数，例如 window.location.origin + '/api/submissions?teacher=' + encodeURIComponent(teacher) + '&activity_id=' + encodeURIComponent(activityId)。

用户具体要求：
{{prompt}}

参考文件内容（如果有）：
{{ref_content}}

输出要求：
只返回完整的 HTML 代码，不要包含任何额外解释或 Markdown 包裹。代码必须是一个单独的 HTML 文件，可直接在浏览器中运行。)TPL";

// The default prompt describes the wider interface. Submissions go as JSON, or as multipart form
// data with the three required fields separate, the rest as JSON text in "data" and the files
// repeated under "files". A GET on "/api/submissions" filters by teacher, with optional activity,
// student, limit (default 100, at most 500) and offset, and returns the records under
// "submissions". Uploaded files are reached through the "url" in each "_files" entry. Unlike the
// internal prompt, it places the reference file before the user's request.
const std::string DEFAULT_PROMPT_TEMPLATE = R"TPL(你是一个专业的网页生成助手。请根据以下用户需求生成一个完整的、可直接运行的HTML页面（包含CSS和JavaScript）。

你的目标是生成或修改网页。当页面需要数据交互时，请连接数据中台：所有提交的数据都通过中台接口保存，数据分析类页面从中台查询数据并展示统计结果。

数据中台接口规范

1. 提交接口
   - URL：/api/submit
   - 方法：POST
   - Content-Type：application/json，或 multipart/form-data（需要上传文件时）
   - 每个请求都必须包含：
     - teacher：教师用户名
     - activity_id：活动标识
     - student_id：学号或匿名标识
   - 上传文件时：使用 form-data，三个必填字段作为单独的字段，其余数据以 JSON 文本放在名为 "data" 的字段中，文件放在名为 "files" 的字段中（可以重复多次）。

   示例一（form-data，带文件上传）：

   const parts = window.location.pathname.split('/');
   const teacher = decodeURIComponent(parts[2] || '');
   const activityId = decodeURIComponent(parts[parts.length - 2] || '');
   const formData = new FormData();
   formData.append('teacher', teacher);
   formData.append('activity_id', activityId);
   formData.append('student_id', document.getElementById('student_id').value);
   formData.append('data', JSON.stringify({ answer1: 'A', memo: '备注' }));
   for (const file of document.getElementById('fileInput').files) {
     formData.append('files', file);
   }
   const response = await fetch('/api/submit', { method: 'POST', body: formData });
   const result = await response.json();

   示例二（JSON）：

   const response = await fetch('/api/submit', {
     method: 'POST',
     headers: { 'Content-Type': 'application/json' },
     body: JSON.stringify({
       teacher: teacher,
       activity_id: activityId,
       student_id: document.getElementById('student_id').value,
       answer1: 'A',
       answer2: 'C'
     })
   });
   const result = await response.json();

2. 查询接口
   - URL：/api/submissions
   - 方法：GET
   - 查询参数：
     - teacher：必填
     - activity_id：可选，只查询某一个活动
     - student_id：可选，只查询某一个学生
     - limit：可选，默认 100，最大 500
     - offset：可选，默认 0
   - 返回示例：

   {
     "success": true,
     "total": 1,
     "offset": 0,
     "limit": 100,
     "submissions": [
       {
         "teacher": "teach",
         "activity_id": "quiz",
         "student_id": "20250101",
         "answer1": "A",
         "_server_timestamp": "2025-03-21T14:30:00.123456",
         "_files": [],
         "_meta": { "filename": "20250321_143000_20250101_1a2b3c4d.json", "path": "..." }
       }
     ]
   }

   注意：记录都在 "submissions" 字段里。请先检查 HTTP 状态码和 "success"，再读取 "submissions"。

3. 文件访问
   上传的文件可以通过 /templates/{{teacher}}/uploads/{{activity_id}}/ 加文件名访问；接口返回的 "_files" 中每一项都带有完整的 "url"，页面可以直接使用它。

生成要求：
1. 页面美观、响应式，使用现代 CSS（Flexbox、Grid），可以使用 Tailwind CSS 或自己编写样式；
2. 使用原生的现代 JavaScript，不使用任何框架；
3. 按需求使用上面的接口，并把成功或失败的结果展示给用户；
4. 教师用户名和活动标识从页面的 URL 路径中获取，不要写死在代码里；
5. 页面包含学号输入框，提交时作为 "student_id" 发送；
6. 提交后给出反馈，提交过程中禁用按钮或显示加载状态；
7. 如果提供了参考文件，请遵循参考文件的结构和风格。

参考文件内容（如果有）：
{{ref_content}}

用户具体要求：
{{prompt}}

输出要求：
只返回完整的 HTML 代码，不要包含任何额外解释或 Markdown 包裹。代码必须是一个单独的 HTML 文件，可直接在浏览器中运行。)TPL";

// Returns a reference to a global that lives for the whole program, so the reference never
// dangles.
const std::string& get_internal_prompt_template() { return INTERNAL_PROMPT_TEMPLATE; }
const std::string& get_default_prompt_template() { return DEFAULT_PROMPT_TEMPLATE; }
// Returns the same object as get_default_prompt_template; no file or setting is read here.
const std::string& load_prompt_template() { return DEFAULT_PROMPT_TEMPLATE; }

}  // namespace ai
