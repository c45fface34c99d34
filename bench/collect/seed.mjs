// Seeds records through "/api/submit": node seed.mjs BASE_URL TEACHER COUNT ACTIVITIES
import http from 'node:http';

const [base, teacher, countText, activitiesText] = process.argv.slice(2);
const count = Number(countText);
const activities = Number(activitiesText);
const agent = new http.Agent({ keepAlive: true, maxSockets: 32 });
const url = new URL('/api/submit', base);

function post(i) {
  const body = JSON.stringify({
    teacher,
    activity_id: `act${(i % activities) + 1}`,
    student_id: `s${String(i).padStart(5, '0')}`,
    name: `学生${i}`,
    answers: { q1: 'A', q2: 'C', q3: 'B', q4: 'D', q5: 'A', q6: '光合作用', q7: 42, q8: true },
    score: i % 101,
    durationSeconds: 120 + (i % 300),
  });
  return new Promise((resolve, reject) => {
    const request = http.request(url, {
      method: 'POST', agent,
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) },
    }, (response) => {
      response.resume();
      response.on('end', () => (response.statusCode === 201 ? resolve() : reject(new Error(`status ${response.statusCode}`))));
    });
    request.on('error', reject);
    request.end(body);
  });
}

let next = 0;
async function worker() {
  while (next < count) await post(next++);
}
const started = Date.now();
await Promise.all(Array.from({ length: 32 }, worker));
agent.destroy();
console.log(`seeded ${count} records over ${activities} activities in ${((Date.now() - started) / 1000).toFixed(1)} s`);
