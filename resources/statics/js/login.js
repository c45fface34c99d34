// Sign-in page: teacher sign-in with the image captcha, private-student sign-in.
import { api } from './api.js';
import { withBusy } from './ui.js';

const $ = (id) => document.getElementById(id);

let captchaToken = '';

function showMessage(box, text) {
  box.textContent = text;
  box.hidden = !text;
}

async function loadCaptcha() {
  const image = $('captcha-image');
  captchaToken = '';
  $('captcha-code').value = '';
  try {
    const data = await api.get('/api/captcha', undefined, { redirectOn401: false });
    captchaToken = data.token || '';
    image.src = data.image || '';
  } catch (error) {
    image.removeAttribute('src');
    showMessage($('teacher-message'), `验证码加载失败：${error.message}`);
  }
}

function selectTab(name) {
  const teacher = name !== 'student';
  $('tab-teacher').setAttribute('aria-selected', String(teacher));
  $('tab-student').setAttribute('aria-selected', String(!teacher));
  $('teacher-panel').hidden = !teacher;
  $('student-panel').hidden = teacher;
  (teacher ? $('username') : $('teacher-phone')).focus();
}

async function signInTeacher(event) {
  event.preventDefault();
  const box = $('teacher-message');
  const username = $('username').value.trim();
  const password = $('password').value;
  const code = $('captcha-code').value.trim();
  if (!username || !password) {
    showMessage(box, '请输入用户名和密码');
    return;
  }
  if (!code) {
    showMessage(box, '请输入验证码');
    $('captcha-code').focus();
    return;
  }
  showMessage(box, '');
  await withBusy($('teacher-submit'), async () => {
    try {
      await api.post('/api/login/teacher',
        { username, password, captcha_token: captchaToken, captcha_code: code },
        { redirectOn401: false });
      location.href = 'teacher.html';
    } catch (error) {
      showMessage(box, error.message);
      // Every refusal needs a fresh captcha: a passed one is used up on the server.
      await loadCaptcha();
      $('captcha-code').focus();
    }
  }, '正在登录…');
}

async function signInStudent(event) {
  event.preventDefault();
  const box = $('student-message');
  const teacherPhone = $('teacher-phone').value.trim();
  const studentId = $('student-id').value.trim();
  const password = $('student-password').value;
  if (!teacherPhone || !studentId || !password) {
    showMessage(box, '请填写完整信息');
    return;
  }
  showMessage(box, '');
  await withBusy($('student-submit'), async () => {
    try {
      await api.post('/api/login/private-student', { teacherPhone, studentId, password }, { redirectOn401: false });
      location.href = 'student_home.html';
    } catch (error) {
      showMessage(box, error.message);
    }
  }, '正在登录…');
}

$('captcha-image').addEventListener('click', loadCaptcha);
$('tab-teacher').addEventListener('click', () => selectTab('teacher'));
$('tab-student').addEventListener('click', () => selectTab('student'));
$('teacher-form').addEventListener('submit', signInTeacher);
$('student-form').addEventListener('submit', signInStudent);

if (location.hash === '#student') selectTab('student');
loadCaptcha();
