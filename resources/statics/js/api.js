// Talking to the server: JSON in and out, one error type, and a browser without a session is
// sent to the sign-in page.

export const LOGIN_PAGE = 'login.html';

export class ApiError extends Error {
  constructor(message, status = 0, data = null) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.data = data;
  }
}

function withQuery(path, query) {
  if (!query) return path;
  const params = new URLSearchParams();
  for (const [key, value] of Object.entries(query)) {
    if (value !== undefined && value !== null) params.append(key, String(value));
  }
  const text = params.toString();
  return text ? `${path}${path.includes('?') ? '&' : '?'}${text}` : path;
}

export function goToLogin() {
  if (!location.pathname.endsWith('/' + LOGIN_PAGE)) location.href = '/' + LOGIN_PAGE;
}

async function readBody(response) {
  const type = response.headers.get('Content-Type') || '';
  if (type.includes('application/json')) {
    try {
      return await response.json();
    } catch {
      return null;
    }
  }
  return null;
}

function failureMessage(response, data) {
  if (data && typeof data.message === 'string' && data.message) return data.message;
  if (data && typeof data.error === 'string' && data.error) return data.error;
  if (response.status === 401) return '未登录';
  if (response.status === 403) return '没有权限';
  if (response.status === 404) return '请求的内容不存在';
  if (response.status >= 500) return `服务器错误 (${response.status})`;
  return `请求失败 (${response.status})`;
}

// Sends one request. `body`: a plain value is sent as JSON, FormData as it is.
// Resolves with the parsed answer; rejects with ApiError for refusals ("success": false
// included) and network failures. `redirectOn401: false` keeps a page from leaving.
export async function request(path, { method = 'GET', body, query, redirectOn401 = true, signal } = {}) {
  const init = { method, credentials: 'same-origin', headers: { Accept: 'application/json' }, signal };
  if (body instanceof FormData) {
    init.body = body;
  } else if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(withQuery(path, query), init);
  } catch (error) {
    if (error && error.name === 'AbortError') throw error;
    throw new ApiError('无法连接服务器，请检查网络', 0, null);
  }
  const data = await readBody(response);
  if (response.status === 401 && redirectOn401) {
    goToLogin();
    throw new ApiError(failureMessage(response, data), 401, data);
  }
  if (!response.ok || (data && data.success === false)) {
    throw new ApiError(failureMessage(response, data), response.status, data);
  }
  return data ?? {};
}

export const api = {
  get: (path, query, options = {}) => request(path, { ...options, query }),
  post: (path, body, options = {}) => request(path, { ...options, method: 'POST', body }),
  put: (path, body, options = {}) => request(path, { ...options, method: 'PUT', body }),
  del: (path, body, options = {}) => request(path, { ...options, method: 'DELETE', body }),
};

// Upload with progress (fetch cannot report upload progress). `onProgress(fraction)` gets
// values from 0 to 1.
export function upload(path, formData, { onProgress, redirectOn401 = true } = {}) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', path);
    xhr.setRequestHeader('Accept', 'application/json');
    xhr.upload.onprogress = (event) => {
      if (event.lengthComputable && onProgress) onProgress(event.loaded / event.total);
    };
    xhr.onerror = () => reject(new ApiError('无法连接服务器，请检查网络'));
    xhr.onload = () => {
      let data = null;
      try {
        data = JSON.parse(xhr.responseText);
      } catch {
        data = null;
      }
      const fake = { status: xhr.status };
      if (xhr.status === 401 && redirectOn401) goToLogin();
      if (xhr.status < 200 || xhr.status >= 300 || (data && data.success === false)) {
        reject(new ApiError(failureMessage(fake, data), xhr.status, data));
      } else {
        resolve(data ?? {});
      }
    };
    xhr.send(formData);
  });
}
