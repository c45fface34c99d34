// Sign-in page and workspace shell in a real browser against the real program.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { CAPTCHA_CODE, INITIAL_PASSWORD, launchBrowser, screenshotPath, startServer } from './helpers.mjs';

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

async function openLogin(context) {
  const page = await context.newPage();
  const captcha = page.waitForResponse((response) => response.url().endsWith('/api/captcha'));
  await page.goto(server.baseUrl + '/login.html');
  await captcha;
  await page.waitForFunction(() => document.getElementById('captcha-image').src.startsWith('data:image/png'));
  return page;
}

async function fillTeacher(page, { username = 'teach', password = INITIAL_PASSWORD, code = CAPTCHA_CODE } = {}) {
  await page.fill('#username', username);
  await page.fill('#password', password);
  await page.fill('#captcha-code', code);
}

test('a wrong code or password shows the message and a fresh captcha', async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await openLogin(context);
  await page.screenshot({ path: screenshotPath('login.png'), fullPage: true });

  for (const [fields, message] of [
    [{ code: '0000' }, '验证码错误'],
    [{ password: 'not-the-password' }, '用户名或密码错误'],
  ]) {
    await fillTeacher(page, fields);
    const fresh = page.waitForResponse((response) => response.url().endsWith('/api/captcha'));
    await page.click('#teacher-submit');
    await fresh;
    await page.waitForFunction((text) => document.getElementById('teacher-message').textContent === text, message);
    assert.equal(await page.isVisible('#teacher-message'), true);
    assert.equal(await page.inputValue('#captcha-code'), '', 'the code field is cleared for the new image');
    assert.match(await page.getAttribute('#captcha-image', 'src'), /^data:image\/png;base64,/);
  }
  assert.ok(page.url().endsWith('/login.html'));

  // Empty fields are caught before a captcha is spent.
  await page.fill('#username', '');
  await page.click('#teacher-submit');
  assert.equal(await page.textContent('#teacher-message'), '请输入用户名和密码');
  await context.close();
});

test('the captcha image refreshes on click', async () => {
  const context = await browser.newContext();
  const page = await openLogin(context);
  const fresh = page.waitForResponse((response) => response.url().endsWith('/api/captcha'));
  await page.click('#captcha-image');
  assert.equal((await fresh).status(), 200);
  await context.close();
});

test('teacher.html without a session goes to the sign-in page', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(server.baseUrl + '/teacher.html');
  await page.waitForURL('**/login.html');
  await context.close();
});

test('sign in, see the workspace, sign out', async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await openLogin(context);
  await fillTeacher(page);
  await page.click('#teacher-submit');
  await page.waitForURL('**/teacher.html');
  await page.waitForSelector('#user-chip:not([hidden])');
  assert.ok((await page.textContent('#user-name')).length > 0);
  const navText = await page.textContent('#app-nav');
  for (const title of ['文件管理', '任务管理', 'AI 生成', '作业管理', '私有学生', '数据查看', '个人资料']) {
    assert.ok(navText.includes(title), title);
  }
  await page.screenshot({ path: screenshotPath('teacher.png'), fullPage: true });

  await page.click('a.nav-link[data-section="files"]');
  await page.waitForSelector('.coming-soon');
  assert.match(await page.textContent('#app-main'), /即将推出/);

  await page.setViewportSize({ width: 390, height: 844 });
  await page.screenshot({ path: screenshotPath('teacher-phone.png') });

  await page.click('#logout-button');
  await page.click('.modal .btn-primary');
  await page.waitForURL('**/login.html');
  await page.screenshot({ path: screenshotPath('login-phone.png'), fullPage: true });

  // The session is gone: the workspace sends the browser back.
  await page.goto(server.baseUrl + '/teacher.html');
  await page.waitForURL('**/login.html');
  await context.close();
});

test('the student tab reports a refused private-student sign-in', async () => {
  const context = await browser.newContext();
  const page = await openLogin(context);
  await page.click('#tab-student');
  assert.equal(await page.isVisible('#student-form'), true);
  assert.equal(await page.isVisible('#teacher-form'), false);
  await page.click('#student-submit');
  assert.equal(await page.textContent('#student-message'), '请填写完整信息');

  await page.fill('#teacher-phone', 'nobody-here');
  await page.fill('#student-id', '1');
  await page.fill('#student-password', 'x');
  const answer = page.waitForResponse((response) => response.url().endsWith('/api/login/private-student'));
  await page.click('#student-submit');
  const body = await (await answer).json();
  assert.equal(body.success, false);
  await page.waitForFunction((text) => document.getElementById('student-message').textContent === text, body.message);
  assert.ok(page.url().endsWith('/login.html'));
  await context.close();
});
