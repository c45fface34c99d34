// A class at work: each student opens the quiz page and its assets over 6 connections,
// submits once, then polls the read-back every 5 s until the time is up.
//   node driver.mjs BASE_URL PAGE_PATH STUDENTS SECONDS
import http from 'node:http';

const [base, pagePath, studentsText, secondsText] = process.argv.slice(2);
const students = Number(studentsText);
const seconds = Number(secondsText);
const deadline = Date.now() + seconds * 1000;
const latencies = { page: [], asset: [], submit: [], poll: [] };
const errors = { page: 0, asset: 0, submit: 0, poll: 0 };

function request(agent, kind, method, path, body, okStatus) {
  const started = process.hrtime.bigint();
  return new Promise((resolve) => {
    const headers = body ? { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) } : {};
    const req = http.request(new URL(path, base), { method, agent, headers }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => {
        latencies[kind].push(Number(process.hrtime.bigint() - started) / 1e6);
        if (response.statusCode !== okStatus) errors[kind] += 1;
        resolve(Buffer.concat(chunks).toString('utf8'));
      });
    });
    req.on('error', () => { errors[kind] += 1; resolve(''); });
    req.end(body);
  });
}

// Stylesheets, scripts and images the page refers to on this server.
function assetsOf(html, pageUrl) {
  const out = new Set();
  for (const match of html.matchAll(/(?:href|src)\s*=\s*["']([^"'#]+)["']/g)) {
    const url = new URL(match[1], pageUrl);
    if (url.origin !== new URL(base).origin) continue;
    if (/\.(css|js|mjs|png|jpe?g|gif|svg|woff2?|ico)$/i.test(url.pathname)) out.add(url.pathname + url.search);
  }
  return [...out];
}

async function student(index) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 6 });
  const pageUrl = new URL(pagePath, base);
  const teacher = decodeURIComponent(pageUrl.pathname.split('/')[2] || 'teach');
  const parts = pageUrl.pathname.split('/');
  const activity = decodeURIComponent(parts[parts.length - 2] || 'quiz');
  // Students arrive over the first five seconds.
  await new Promise((r) => setTimeout(r, Math.random() * 5000));
  const html = await request(agent, 'page', 'GET', pagePath, undefined, 200);
  await Promise.all(assetsOf(html, pageUrl).map((asset) => request(agent, 'asset', 'GET', asset, undefined, 200)));
  const answers = {};
  for (let q = 1; q <= 10; q += 1) answers[`q${q}`] = 'ABCD'[(index + q) % 4];
  await request(agent, 'submit', 'POST', '/api/submit', JSON.stringify({
    teacher, activity_id: activity, student_id: `2025${String(index).padStart(3, '0')}`, name: `学生${index}`, answers,
  }), 201);
  const query = `/api/submissions?teacher=${encodeURIComponent(teacher)}&activity_id=${encodeURIComponent(activity)}`;
  while (Date.now() + 5000 < deadline) {
    await new Promise((r) => setTimeout(r, 5000));
    await request(agent, 'poll', 'GET', query, undefined, 200);
  }
  agent.destroy();
}

function percentile(values, p) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

await Promise.all(Array.from({ length: students }, (_, i) => student(i)));
let totalErrors = 0;
for (const kind of Object.keys(latencies)) {
  const list = latencies[kind];
  totalErrors += errors[kind];
  console.log(`${kind.padEnd(7)} requests ${String(list.length).padStart(6)}  errors ${String(errors[kind]).padStart(4)}  ` +
    `p50 ${percentile(list, 50).toFixed(1).padStart(7)} ms  p99 ${percentile(list, 99).toFixed(1).padStart(7)} ms`);
}
console.log(`errors in total: ${totalErrors}`);
