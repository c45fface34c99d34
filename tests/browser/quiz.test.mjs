// The packaged sample quiz: students submit from their browsers, the results page shows them.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, screenshotPath, startServer } from './helpers.mjs';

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

async function answerQuiz(page, studentId, letters) {
  await page.fill('#student-id', studentId);
  for (const [index, letter] of letters.entries()) {
    await page.check(`input[name="q${index + 1}"][value="${letter}"]`);
  }
}

test('students submit the quiz and the results page shows their answers', async () => {
  const student = await browser.newContext({ viewport: { width: 390, height: 844 } });
  const page = await student.newPage();
  await page.goto(server.baseUrl + '/templates/teach/quiz/index.html');

  // Incomplete forms are caught in the page.
  await page.click('#submit-button');
  assert.equal(await page.textContent('#feedback'), '请先填写学号');
  await page.fill('#student-id', 's001');
  await page.click('#submit-button');
  assert.equal(await page.textContent('#feedback'), '第 1 题还没有作答');

  // The button stays disabled while the answer is on its way.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/api/submit', async (route) => {
    await held;
    await route.continue();
  });
  await answerQuiz(page, 's001', ['B', 'C', 'B', 'C', 'B']);
  const sent = page.waitForRequest('**/api/submit');
  await page.click('#submit-button');
  const request = await sent;
  assert.equal(await page.isDisabled('#submit-button'), true);
  release();
  await page.waitForFunction(() => document.getElementById('feedback').className === 'success');
  assert.match(await page.textContent('#feedback'), /提交成功.*5 \/ 5/);
  assert.equal(await page.isDisabled('#submit-button'), false);
  const body = request.postDataJSON();
  assert.equal(body.teacher, 'teach');
  assert.equal(body.activity_id, 'quiz');
  assert.equal(body.student_id, 's001');
  assert.deepEqual(body.answers, { q1: 'B', q2: 'C', q3: 'B', q4: 'C', q5: 'B' });
  await page.unroute('**/api/submit');
  await page.screenshot({ path: screenshotPath('quiz.png'), fullPage: true });

  await answerQuiz(page, 's002', ['A', 'C', 'D', 'C', 'B']);
  await page.click('#submit-button');
  await page.waitForFunction(() => /3 \/ 5/.test(document.getElementById('feedback').textContent));

  const viewer = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const results = await viewer.newPage();
  await results.goto(server.baseUrl + '/templates/teach/quiz/results.html');
  await results.waitForFunction(() => document.getElementById('count').textContent === '2');
  const rows = await results.$$eval('#rows tr', (trs) => trs.map((tr) => Array.from(tr.cells, (td) => td.textContent)));
  assert.deepEqual(rows.map((cells) => cells[0]).sort(), ['s001', 's002']);
  assert.deepEqual(rows.find((cells) => cells[0] === 's002').slice(1, 7), ['3', 'A', 'C', 'D', 'C', 'B']);
  const counts = await results.evaluate(() => Chart.getChart('chart').data.datasets.map((d) => d.data));
  // Rows: choices A-D; columns: questions 1-5.
  assert.deepEqual(counts, [
    [1, 0, 0, 0, 0],
    [1, 0, 1, 0, 2],
    [0, 2, 0, 2, 0],
    [0, 0, 1, 0, 0],
  ]);
  assert.equal(await results.textContent('#average'), '4.0');

  // A later submission appears by itself within the refresh interval.
  await answerQuiz(page, 's003', ['D', 'D', 'D', 'D', 'D']);
  await page.click('#submit-button');
  await page.waitForFunction(() => document.getElementById('feedback').className === 'success');
  await results.waitForFunction(() => document.getElementById('count').textContent === '3', null, { timeout: 8000 });
  await results.screenshot({ path: screenshotPath('results.png'), fullPage: true });

  await student.close();
  await viewer.close();
});
