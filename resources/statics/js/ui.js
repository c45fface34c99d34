// Small interface pieces every page shares: DOM building, toasts, a confirm dialog and
// progress bars. Text always goes in as text, never as markup.

// el('button', {class: 'btn', onclick: fn}, 'text', child, ...)
export function el(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key.startsWith('on') && typeof value === 'function') node.addEventListener(key.slice(2), value);
    else if (value === true) node.setAttribute(key, '');
    else node.setAttribute(key, String(value));
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

export function icon(name) {
  return el('i', { class: `fa-solid fa-${name}`, 'aria-hidden': 'true' });
}

function toastContainer() {
  let container = document.querySelector('.toast-container');
  if (!container) {
    container = el('div', { class: 'toast-container', role: 'status', 'aria-live': 'polite' });
    document.body.append(container);
  }
  return container;
}

const TOAST_ICONS = { success: 'circle-check', error: 'circle-exclamation', warning: 'triangle-exclamation', info: 'circle-info' };

// type: 'info' | 'success' | 'error' | 'warning'
export function toast(message, type = 'info', timeout = 3500) {
  const node = el('div', { class: `toast toast-${type}` }, icon(TOAST_ICONS[type] || 'circle-info'), el('span', { text: message }));
  toastContainer().append(node);
  setTimeout(() => {
    node.classList.add('leaving');
    setTimeout(() => node.remove(), 250);
  }, timeout);
  return node;
}

// Resolves true when confirmed, false when cancelled (button, Escape or backdrop).
export function confirmDialog({ title = '请确认', message = '', confirmText = '确定', cancelText = '取消', danger = false } = {}) {
  return new Promise((resolve) => {
    const cancel = el('button', { class: 'btn', type: 'button' }, cancelText);
    const confirm = el('button', { class: `btn ${danger ? 'btn-danger' : 'btn-primary'}`, type: 'button' }, confirmText);
    const dialog = el('div', { class: 'modal', role: 'dialog', 'aria-modal': 'true' },
      el('h3', { text: title }),
      el('div', { class: 'modal-body', text: message }),
      el('div', { class: 'modal-actions' }, cancel, confirm));
    const backdrop = el('div', { class: 'modal-backdrop' }, dialog);
    const close = (answer) => {
      document.removeEventListener('keydown', onKey);
      backdrop.remove();
      resolve(answer);
    };
    const onKey = (event) => {
      if (event.key === 'Escape') close(false);
    };
    cancel.addEventListener('click', () => close(false));
    confirm.addEventListener('click', () => close(true));
    backdrop.addEventListener('click', (event) => {
      if (event.target === backdrop) close(false);
    });
    document.addEventListener('keydown', onKey);
    document.body.append(backdrop);
    confirm.focus();
  });
}

// A progress bar inside `container`. set(fraction) with 0..1, or set(null) for "working".
export function progressBar(container, label = '') {
  const bar = el('div', { class: 'progress-bar' });
  const percent = el('span');
  const text = el('span', { text: label });
  const root = el('div', { class: 'progress-wrap' },
    el('div', { class: 'progress', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100' }, bar),
    el('div', { class: 'progress-label' }, text, percent));
  container.append(root);
  return {
    set(fraction, newLabel) {
      if (newLabel !== undefined) text.textContent = newLabel;
      if (fraction === null) {
        bar.classList.add('indeterminate');
        percent.textContent = '';
        return;
      }
      bar.classList.remove('indeterminate');
      const value = Math.round(Math.max(0, Math.min(1, fraction)) * 100);
      bar.style.width = `${value}%`;
      percent.textContent = `${value}%`;
      root.firstChild.setAttribute('aria-valuenow', String(value));
    },
    remove() {
      root.remove();
    },
  };
}

// Disables a button and shows a spinner while `work` runs.
export async function withBusy(button, work, busyText) {
  const saved = Array.from(button.childNodes);
  button.disabled = true;
  button.replaceChildren(el('span', { class: 'spinner', 'aria-hidden': 'true' }), busyText ?? saved.map((n) => n.textContent).join(''));
  try {
    return await work();
  } finally {
    button.disabled = false;
    button.replaceChildren(...saved);
  }
}
