// Teacher workspace shell: who is signed in, the navigation, and one section at a time.
// Sections that are not built yet show "即将推出".
import { api, goToLogin } from './api.js';
import { el, icon, toast, confirmDialog } from './ui.js';

const SECTIONS = [
  { id: 'overview', title: '概览', icon: 'house', description: '工作台首页' },
  { id: 'files', title: '文件管理', icon: 'folder-open', description: '上传、整理和发布站点中的网页与资料' },
  { id: 'tasks', title: '任务管理', icon: 'list-check', description: '创建任务文件夹，设置公开与共享' },
  { id: 'ai', title: 'AI 生成', icon: 'wand-magic-sparkles', description: '用一句话生成互动网页和图片' },
  { id: 'assignments', title: '作业管理', icon: 'book-open', description: '布置作业并管理作业文件' },
  { id: 'students', title: '私有学生', icon: 'user-graduate', description: '管理可登录查看任务的学生' },
  { id: 'data', title: '数据查看', icon: 'chart-column', description: '查看学生提交的数据和统计图表' },
  { id: 'profile', title: '个人资料', icon: 'id-badge', description: '修改资料与密码' },
  { id: 'teachers', title: '教师管理', icon: 'users-gear', description: '添加、编辑和删除教师账号', admin: true },
  { id: 'classes', title: '班级与学生', icon: 'school', description: '管理学校的班级和学生名单', admin: true },
  { id: 'ai-config', title: 'AI 配置', icon: 'sliders', description: '设置 AI 模型与密钥', admin: true },
];

const state = { user: null };

function visibleSections() {
  const admin = state.user && state.user.role === 'admin';
  return SECTIONS.filter((section) => !section.admin || admin);
}

function currentSectionId() {
  const id = location.hash.replace(/^#/, '');
  return visibleSections().some((section) => section.id === id) ? id : 'overview';
}

function navLink(section) {
  return el('a', { class: 'nav-link', href: `#${section.id}`, dataset: { section: section.id } },
    icon(section.icon), el('span', { text: section.title }));
}

function renderNav() {
  const nav = document.getElementById('app-nav');
  const teaching = visibleSections().filter((section) => !section.admin);
  const admin = visibleSections().filter((section) => section.admin);
  nav.replaceChildren(
    el('div', { class: 'nav-group' }, el('div', { class: 'nav-title', text: '教学' }), teaching.map(navLink)),
    admin.length ? el('div', { class: 'nav-group' }, el('div', { class: 'nav-title', text: '系统管理' }), admin.map(navLink)) : null,
  );
}

function markCurrent(id) {
  for (const link of document.querySelectorAll('.nav-link')) {
    if (link.dataset.section === id) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
}

function pageHeader(section) {
  return el('div', { class: 'page-header' },
    el('span', { class: 'icon' }, icon(section.icon)),
    el('h1', { text: section.title }));
}

function overviewCard(section) {
  return el('a', { class: 'card section-card', href: `#${section.id}` },
    el('span', { class: 'icon' }, icon(section.icon)),
    el('span', { class: 'section-card-text' },
      el('span', { class: 'section-card-title' }, el('strong', { text: section.title }), el('span', { class: 'badge', text: '即将推出' })),
      el('span', { class: 'muted small', text: section.description })));
}

function renderOverview(main) {
  const name = state.user.name || state.user.teacher;
  const sections = visibleSections().filter((section) => section.id !== 'overview');
  const teaching = sections.filter((section) => !section.admin);
  const admin = sections.filter((section) => section.admin);
  main.replaceChildren(
    el('section', { class: 'welcome' },
      el('h1', { text: `你好，${name}` }),
      el('p', { class: 'muted', text: state.user.subject ? `任教学科：${state.user.subject}` : '欢迎使用课堂互动服务器' })),
    el('h2', { class: 'group-title', text: '教学' }),
    el('div', { class: 'card-grid' }, teaching.map(overviewCard)),
    admin.length ? el('h2', { class: 'group-title', text: '系统管理' }) : null,
    admin.length ? el('div', { class: 'card-grid' }, admin.map(overviewCard)) : null);
}

function renderComingSoon(main, section) {
  main.replaceChildren(
    pageHeader(section),
    el('div', { class: 'card coming-soon' },
      icon('person-digging'),
      el('h2', { text: '即将推出' }),
      el('p', { class: 'muted', text: `“${section.title}”功能正在建设中，敬请期待。` })));
}

function showSection() {
  const id = currentSectionId();
  const section = SECTIONS.find((candidate) => candidate.id === id);
  const main = document.getElementById('app-main');
  markCurrent(id);
  document.title = `${section.title} - 课堂互动服务器`;
  if (id === 'overview') renderOverview(main);
  else renderComingSoon(main, section);
  document.getElementById('app-nav').classList.remove('open');
  document.getElementById('menu-toggle').setAttribute('aria-expanded', 'false');
}

function showUser() {
  const { user } = state;
  const name = user.name || user.teacher;
  document.getElementById('user-name').textContent = name;
  document.getElementById('user-avatar').textContent = Array.from(name)[0] || '?';
  const role = document.getElementById('user-role');
  role.textContent = user.role === 'admin' ? '管理员' : '教师';
  role.classList.toggle('badge-admin', user.role === 'admin');
  document.getElementById('user-chip').hidden = false;
}

async function signOut() {
  const confirmed = await confirmDialog({ title: '退出登录', message: '确定要退出登录吗？', confirmText: '退出' });
  if (!confirmed) return;
  try {
    await api.post('/api/logout', {}, { redirectOn401: false });
  } catch (error) {
    toast(`退出登录失败：${error.message}`, 'error');
    return;
  }
  goToLogin();
}

async function start() {
  try {
    state.user = await api.get('/api/current');
  } catch (error) {
    if (error.status !== 401) {
      document.getElementById('app-main').replaceChildren(
        el('div', { class: 'message message-error', text: `无法获取登录信息：${error.message}` }));
    }
    return;
  }
  showUser();
  renderNav();
  showSection();
}

document.getElementById('logout-button').addEventListener('click', signOut);
document.getElementById('menu-toggle').addEventListener('click', () => {
  const nav = document.getElementById('app-nav');
  const open = nav.classList.toggle('open');
  document.getElementById('menu-toggle').setAttribute('aria-expanded', String(open));
});
window.addEventListener('hashchange', () => {
  if (state.user) showSection();
});
start();
