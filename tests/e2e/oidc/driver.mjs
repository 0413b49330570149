// Plays the browser between the authorization redirect and the callback: follows the provider's
// redirects, fills in its login form with the given login name and confirms its consent form,
// keeping the provider's cookies, and prints the URL the provider finally sends the browser to
// (this server's callback with "code" and "state").
//
//   node driver.mjs <authorization_url> <login> <callback_prefix>
import { URL } from 'node:url';

const [start, login, callbackPrefix] = process.argv.slice(2);
const jar = new Map();

function remember(res) {
  for (const line of res.headers.getSetCookie()) {
    const [pair, ...attrs] = line.split(';');
    const eq = pair.indexOf('=');
    const name = pair.slice(0, eq).trim();
    const value = pair.slice(eq + 1).trim();
    const expired = attrs.some((a) => /^\s*max-age=0\s*$/i.test(a) ||
        (/^\s*expires=/i.test(a) && Date.parse(a.split('=')[1]) < Date.now()));
    if (expired || value === '') jar.delete(name); else jar.set(name, value);
  }
}

async function request(url, options = {}) {
  const headers = { ...(options.headers || {}) };
  if (jar.size) headers.cookie = [...jar].map(([k, v]) => `${k}=${v}`).join('; ');
  const res = await fetch(url, { ...options, headers, redirect: 'manual' });
  remember(res);
  return res;
}

// The form's action and hidden inputs, with `extra` fields added.
function form(html, base, extra) {
  const action = /<form[^>]*action="([^"]+)"/.exec(html);
  if (!action) throw new Error(`no form in page: ${html.slice(0, 500)}`);
  const fields = new URLSearchParams();
  for (const m of html.matchAll(/<input[^>]*type="hidden"[^>]*name="([^"]+)"[^>]*value="([^"]*)"/g)) {
    fields.set(m[1], m[2]);
  }
  for (const [k, v] of Object.entries(extra)) fields.set(k, v);
  return { url: new URL(action[1].replace(/&amp;/g, '&'), base).toString(), body: fields.toString() };
}

let url = start;
for (let step = 0; step < 20; step++) {
  if (url.startsWith(callbackPrefix)) {
    console.log(url);
    process.exit(0);
  }
  const res = await request(url);
  if (res.status >= 300 && res.status < 400) {
    url = new URL(res.headers.get('location'), url).toString();
    continue;
  }
  const html = await res.text();
  if (res.status !== 200) throw new Error(`${url}: ${res.status} ${html.slice(0, 500)}`);
  const isLogin = html.includes('name="login"');
  const submit = form(html, url, isLogin ? { login, password: 'any-password' } : {});
  const posted = await request(submit.url, {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: submit.body,
  });
  if (posted.status < 300 || posted.status >= 400) {
    throw new Error(`form post ${submit.url}: ${posted.status} ${(await posted.text()).slice(0, 500)}`);
  }
  url = new URL(posted.headers.get('location'), submit.url).toString();
}
throw new Error('too many steps');
