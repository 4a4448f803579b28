'use strict';
// Loopback HTTPS fakes of the online services for a suite. A suite's `fakes` names each service
// ("web": the account service, "guard": the device backend, "mirror": every runtime source, "store": the
// catalogue's vendors) with a handler (req: {method, path, query, headers, body, json}) => {status?, json?,
// body?, headers?} or {write: (res) => ...} that answers by itself (a slow download); every request is
// kept in that fake's `requests`. One throwaway certificate serves them all, and the
// binary (a test build) is told the origins and the CA through its VELTRANE_TEST_* settings.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const https = require('node:https');
const path = require('node:path');

// "model" (an OpenAI-style chat endpoint) and "avdb" (a signature-database source) have no setting of
// their own: the suite's seed names their origins in the data files (llm.json, bootstrap_sources.json).
const ENV_NAMES = { web: 'VELTRANE_TEST_WEB_ORIGIN', guard: 'VELTRANE_TEST_GUARD_ORIGIN', mirror: 'VELTRANE_TEST_MIRROR_ORIGIN',
  store: 'VELTRANE_TEST_STORE_ORIGIN', model: null, avdb: null };

// A chat-completions answer whose message is content (a text, or an object sent as its JSON).
function chatReply(content) {
  const text = typeof content === 'string' ? content : JSON.stringify(content);
  return { json: { choices: [{ message: { role: 'assistant', content: text } }] } };
}

function makeCert(dir) {
  const key = path.join(dir, 'fake.key');
  const cert = path.join(dir, 'fake.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost'], { stdio: 'ignore' });
  return { key: fs.readFileSync(key), cert: fs.readFileSync(cert), certFile: cert };
}

function serve(tls, handler, requests) {
  const server = https.createServer({ key: tls.key, cert: tls.cert }, (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const u = new URL(req.url, 'https://127.0.0.1');
      const body = Buffer.concat(chunks);
      let parsed = null;
      try { parsed = body.length ? JSON.parse(body.toString('utf8')) : null; } catch { /* not JSON */ }
      const r = { method: req.method, path: u.pathname, query: u.searchParams, headers: req.headers, body, json: parsed };
      requests.push(r);
      let out;
      try { out = (await handler(r)) || {}; } catch (e) { out = { status: 500, body: String(e) }; }
      if (out.write) { out.write(res); return; }
      const headers = Object.assign({}, out.headers);
      let data = out.body === undefined ? '' : out.body;
      if (out.json !== undefined) { data = JSON.stringify(out.json); headers['Content-Type'] = 'application/json'; }
      res.writeHead(out.status || 200, headers);
      res.end(data);
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Starts the suite's fakes under dir; returns {env, fakes: {name: {origin, requests}}, close()}.
async function startFakes(spec, dir) {
  const names = Object.keys(spec || {});
  if (!names.length) return { env: {}, fakes: {}, close: async () => {} };
  const tls = makeCert(dir);
  const env = { VELTRANE_TEST_CA: tls.certFile };
  const fakes = {};
  const servers = [];
  for (const name of names) {
    if (!(name in ENV_NAMES)) throw new Error('unknown fake service: ' + name);
    const requests = [];
    const server = await serve(tls, spec[name], requests);
    servers.push(server);
    const origin = `https://127.0.0.1:${server.address().port}`;
    if (ENV_NAMES[name]) env[ENV_NAMES[name]] = origin;
    fakes[name] = { origin, requests };
  }
  return {
    env, fakes,
    close: () => Promise.all(servers.map((s) => new Promise((r) => { s.closeAllConnections(); s.close(r); }))),
  };
}

module.exports = { startFakes, chatReply };
