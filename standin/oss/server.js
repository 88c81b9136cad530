#!/usr/bin/env node
// Stand-in object store for tests and `make run`: accepts PUT of an object when the request's V1 or
// V4 signature equals the one the official Node.js SDK computes for it with its own signing
// functions, checks Content-MD5 against the body and stores the object under <dir>/<bucket>/<key>.
// Refusals are the service's XML error answers.
//
// node server.js --dir D --id ACCESS_KEY_ID --secret SECRET [--region R] [--port 0] [--host 127.0.0.1]
//                [--read-rate BYTES_PER_SECOND]
// With --read-rate, each request's body is read no faster than that, as over a classroom's uplink.
// Multipart uploads (initiate, upload part, list parts, complete, abort, and the list of a bucket's
// unfinished uploads by key prefix) are served as the store serves them and print "initiated",
// "part", "listed", "completed", "aborted" and "uploads-listed" lines. A HEAD of a stored object
// answers its length, ETag and CRC-64 ("head <bucket>/<key> <status>").
// Prints "listening <port>" on standard error once it accepts connections, and one line per
// request ("stored <bucket>/<key> <bytes>" or "refused <status> <code> <bucket>/<key>").
//
// Answers of a web filter or portal in front of the store, for tests: a key that starts with
// "fault/<3xx>/" is answered with that status and "Location: /landing"; "fault/etag/" is answered
// 200 with an ETag that is not the body's MD5, and "fault/noetag/" 200 without any ETag; nothing is
// stored. Any request for /landing is answered 200. These print "redirected <status> <bucket>/<key>",
// "wrong-etag <bucket>/<key>", "no-etag <bucket>/<key>" and "landing <method> <bytes>".
// A key under "etag-form/lower/" is stored as any other, but its ETag is the MD5 in lower case
// without quotes. Every stored object's answer carries its CRC-64 (x-oss-hash-crc64ecma), but one
// under "crc-form/none/" has none, and one under "fault/crc/" is stored with a wrong one. A
// multipart upload of a key under "fault/cutcomplete/" is completed, but the connection is cut
// before its answer ("cut-complete <bucket>/<key>").
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const net = require('net');
const path = require('path');

const sdkRoot = process.env.HALDEN_OSS_SDK || path.join(__dirname, '..', '..', 'build', 'node', 'node_modules', 'ali-oss');
const signUtils = require(path.join(sdkRoot, 'lib', 'common', 'signUtils'));

function args() {
  const out = { port: 0, host: '127.0.0.1', region: 'cn-hangzhou', 'read-rate': 0 };
  const a = process.argv.slice(2);
  for (let i = 0; i + 1 < a.length; i += 2) out[a[i].replace(/^--/, '')] = a[i + 1];
  for (const k of ['dir', 'id', 'secret']) {
    if (!out[k]) {
      console.error(`missing --${k}`);
      process.exit(2);
    }
  }
  return out;
}

const opt = args();

// CRC-64 (ECMA-182, reflected, all bits set at start and inverted at the end), the value the
// store returns in x-oss-hash-crc64ecma. Kept as two 32-bit halves: BigInt per byte is far too slow
// for the large files of the benchmarks.
const CRC_LO = new Uint32Array(256);
const CRC_HI = new Uint32Array(256);
(() => {
  const polyLo = 0xD7870F42, polyHi = 0xC96C5795;
  for (let i = 0; i < 256; i++) {
    let lo = i, hi = 0;
    for (let k = 0; k < 8; k++) {
      const bit = lo & 1;
      lo = ((lo >>> 1) | ((hi & 1) << 31)) >>> 0;
      hi = hi >>> 1;
      if (bit) { lo = (lo ^ polyLo) >>> 0; hi = (hi ^ polyHi) >>> 0; }
    }
    CRC_LO[i] = lo;
    CRC_HI[i] = hi;
  }
})();

class Crc64 {
  constructor() { this.lo = 0xFFFFFFFF; this.hi = 0xFFFFFFFF; }
  update(buf) {
    let lo = this.lo, hi = this.hi;
    for (let i = 0; i < buf.length; i++) {
      const idx = (lo ^ buf[i]) & 0xFF;
      lo = ((lo >>> 8) | (hi << 24)) ^ CRC_LO[idx];
      hi = (hi >>> 8) ^ CRC_HI[idx];
    }
    this.lo = lo >>> 0;
    this.hi = hi >>> 0;
    return this;
  }
  // Unsigned decimal text.
  text() { return ((BigInt((~this.hi) >>> 0) << 32n) | BigInt((~this.lo) >>> 0)).toString(); }
}

function xmlEscape(s) {
  return String(s).replace(/[<>&'"]/g, c => ({ '<': '&lt;', '>': '&gt;', '&': '&amp;', "'": '&apos;', '"': '&quot;' }[c]));
}

function refuse(res, status, code, message, where, extra = {}) {
  const requestId = crypto.randomBytes(12).toString('hex').toUpperCase();
  let body = '<?xml version="1.0" encoding="UTF-8"?>\n<Error>\n';
  body += `  <Code>${xmlEscape(code)}</Code>\n  <Message>${xmlEscape(message)}</Message>\n`;
  body += `  <RequestId>${requestId}</RequestId>\n  <HostId>${xmlEscape(opt.host)}</HostId>\n`;
  for (const [k, v] of Object.entries(extra)) body += `  <${k}>${xmlEscape(v)}</${k}>\n`;
  body += '</Error>\n';
  res.writeHead(status, { 'Content-Type': 'application/xml', 'x-oss-request-id': requestId, 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
  console.error(`refused ${status} ${code} ${where}`);
}

// Bucket and key from a path-style address (IP or localhost) or a virtual-hosted one.
function locate(req) {
  const url = new URL(req.url, 'http://x');
  const host = (req.headers.host || '').replace(/:\d+$/, '');
  const pathStyle = host === 'localhost' || net.isIP(host.replace(/^\[|\]$/g, '')) !== 0;
  const raw = url.pathname.slice(1);
  if (pathStyle) {
    const slash = raw.indexOf('/');
    if (slash < 0) return { bucket: decodeURIComponent(raw), key: '' };
    return { bucket: decodeURIComponent(raw.slice(0, slash)), key: decodeURIComponent(raw.slice(slash + 1)) };
  }
  return { bucket: host.split('.')[0], key: decodeURIComponent(raw) };
}

function queries(req) {
  const out = {};
  for (const [k, v] of new URL(req.url, 'http://x').searchParams) out[k] = v === '' ? null : v;
  return out;
}

// The query parameters that a V1 signature covers: the store's sub-resources; the rest (such as
// the paging of a part list) are left out, as the SDK leaves them out.
const V1_SUBRESOURCES = new Set(['acl', 'uploads', 'location', 'cors', 'logging', 'website', 'referer', 'lifecycle',
  'delete', 'append', 'tagging', 'objectMeta', 'uploadId', 'partNumber', 'security-token', 'position', 'symlink',
  'restore', 'versionId', 'versioning', 'versions', 'x-oss-process']);
function subResources(req) {
  const out = {};
  for (const [k, v] of Object.entries(queries(req))) if (V1_SUBRESOURCES.has(k)) out[k] = v;
  return out;
}

// The signature the SDK would send for this request, or a refusal reason.
function check(req, bucket, key) {
  const auth = req.headers.authorization || '';
  if (auth.startsWith('OSS4-HMAC-SHA256 ')) {
    const m = /Credential=([^/,]+)\//.exec(auth);
    if (!m) return ['AccessDenied', 'Authorization header is invalid.'];
    if (m[1] !== opt.id) return ['InvalidAccessKeyId', 'The OSS Access Key Id you provided does not exist in our records.'];
    if (!req.headers['x-oss-date']) return ['AccessDenied', 'x-oss-date is missing.'];
    const expected = signUtils.authorizationV4(opt.id, opt.secret, opt.region, req.method, { headers: req.headers, queries: queries(req) }, bucket, key, undefined);
    if (expected !== auth) return ['SignatureDoesNotMatch', 'The request signature we calculated does not match the signature you provided. Check your key and signing method.'];
    return null;
  }
  if (auth.startsWith('OSS ')) {
    const [id] = auth.slice(4).split(':');
    if (id !== opt.id) return ['InvalidAccessKeyId', 'The OSS Access Key Id you provided does not exist in our records.'];
    const canonical = signUtils.buildCanonicalString(req.method, `/${bucket}/${key}`, { headers: req.headers, parameters: subResources(req) });
    const expected = signUtils.authorization(opt.id, opt.secret, canonical, 'utf-8');
    if (expected !== auth) return ['SignatureDoesNotMatch', 'The request signature we calculated does not match the signature you provided. Check your key and signing method.'];
    return null;
  }
  return ['AccessDenied', 'AccessDenied: the request carries no signature.'];
}

// Reads and drops the body, then calls done with its length.
function drain(req, done) {
  let size = 0;
  req.on('data', chunk => { size += chunk.length; });
  req.on('end', () => done(size));
}

function filterAnswer(req, res, key, where) {
  if (new URL(req.url, 'http://x').pathname === '/landing') {
    drain(req, size => {
      res.writeHead(200, { 'Content-Length': 0 });
      res.end();
      console.error(`landing ${req.method} ${size}`);
    });
    return true;
  }
  const m = /^fault\/(3\d\d|etag|noetag)\//.exec(key);
  if (!m) return false;
  drain(req, () => {
    if (m[1] === 'noetag') {
      res.writeHead(200, { 'Content-Length': 0 });
      res.end();
      console.error(`no-etag ${where}`);
      return;
    }
    if (m[1] === 'etag') {
      res.writeHead(200, { ETag: '"0123456789ABCDEF0123456789ABCDEF"', 'Content-Length': 0 });
      res.end();
      console.error(`wrong-etag ${where}`);
      return;
    }
    res.writeHead(Number(m[1]), { Location: '/landing', 'Content-Length': 0 });
    res.end();
    console.error(`redirected ${m[1]} ${where}`);
  });
  return true;
}

// ---- multipart uploads: initiate, upload part, list parts, complete, abort. Parts wait under
// <dir>/.multipart/<uploadId>/ until the upload is completed or aborted.

// A key under "fault/cut-<n>[-<n>…]/" has its connection cut once the bodies received for it reach
// each of those byte counts (counted over every request for the key, each cut once), as an uplink
// that drops. Prints "cut <bucket>/<key> <bytes>".
const received = new Map();  // key -> body bytes received, over every request
const cutsDone = new Map();  // key -> cuts made
function cutsOf(key) {
  const m = /^fault\/cut-([\d-]+)\//.exec(key);
  return m ? m[1].split('-').map(Number) : [];
}

function xmlAnswer(res, status, body, headers = {}) {
  const text = '<?xml version="1.0" encoding="UTF-8"?>\n' + body;
  res.writeHead(status, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(text),
    'x-oss-request-id': crypto.randomBytes(12).toString('hex').toUpperCase(), ...headers });
  res.end(text);
}

function uploadDir(id) { return path.join(opt.dir, '.multipart', id); }

function readUpload(id) {
  try { return JSON.parse(fs.readFileSync(path.join(uploadDir(id), 'upload.json'), 'utf8')); } catch { return null; }
}

function partsOf(id) {
  return fs.readdirSync(uploadDir(id)).filter(n => /^\d+$/.test(n)).map(Number).sort((a, b) => a - b).map(n => {
    const file = path.join(uploadDir(id), String(n));
    const data = fs.readFileSync(file);
    return { n, size: data.length, etag: `"${crypto.createHash('md5').update(data).digest('hex').toUpperCase()}"`,
      modified: fs.statSync(file).mtime.toISOString() };
  });
}

function validKey(bucket, key) {
  const parts = key.split('/');
  return key && !parts.some(p => p === '' || p === '.' || p === '..') && !bucket.includes('/');
}

function multipart(req, res, bucket, key, where, q) {
  const bad = check(req, bucket, key);
  if (bad) {
    req.resume();
    return refuse(res, 403, bad[0], bad[1], where);
  }
  if (req.method === 'GET' && 'uploads' in q && !key) {
    req.resume();
    const prefix = q.prefix || '';
    let body = `<ListMultipartUploadsResult><Bucket>${xmlEscape(bucket)}</Bucket><Prefix>${xmlEscape(prefix)}</Prefix><IsTruncated>false</IsTruncated>\n`;
    let n = 0;
    const root = path.join(opt.dir, '.multipart');
    for (const id of fs.existsSync(root) ? fs.readdirSync(root).sort() : []) {
      const up = readUpload(id);
      if (!up || up.bucket !== bucket || !up.key.startsWith(prefix)) continue;
      body += `<Upload><Key>${xmlEscape(up.key)}</Key><UploadId>${id}</UploadId></Upload>\n`;
      n++;
    }
    body += '</ListMultipartUploadsResult>\n';
    xmlAnswer(res, 200, body);
    console.error(`uploads-listed ${bucket}/${prefix} ${n}`);
    return;
  }
  if (!validKey(bucket, key)) {
    req.resume();
    return refuse(res, 400, 'InvalidObjectName', 'The specified object is not valid.', where);
  }
  if (req.method === 'POST' && 'uploads' in q) {
    req.resume();
    const id = crypto.randomBytes(16).toString('hex').toUpperCase();
    fs.mkdirSync(uploadDir(id), { recursive: true });
    fs.writeFileSync(path.join(uploadDir(id), 'upload.json'), JSON.stringify({ bucket, key }));
    xmlAnswer(res, 200, `<InitiateMultipartUploadResult><Bucket>${xmlEscape(bucket)}</Bucket><Key>${xmlEscape(key)}</Key><UploadId>${id}</UploadId></InitiateMultipartUploadResult>\n`);
    console.error(`initiated ${where} ${id}`);
    return;
  }
  const id = q.uploadId || '';
  const up = /^[0-9A-F]+$/.test(id) ? readUpload(id) : null;
  if (!up || up.bucket !== bucket || up.key !== key) {
    req.resume();
    return refuse(res, 404, 'NoSuchUpload', 'The specified upload does not exist. The upload ID may be invalid, or the upload may have been aborted or completed.', where, { UploadId: id });
  }
  if (req.method === 'PUT' && q.partNumber) {
    const n = Number(q.partNumber);
    if (!(n >= 1 && n <= 10000)) {
      req.resume();
      return refuse(res, 400, 'InvalidArgument', 'Part number must be an integer between 1 and 10000, inclusive.', where);
    }
    const file = path.join(uploadDir(id), String(n));
    const tmp = `${file}.part-${crypto.randomBytes(4).toString('hex')}`;
    const out = fs.createWriteStream(tmp);
    // A part cut off is dropped with its stream; what the stream still had to write fails quietly.
    out.on('error', () => fs.rmSync(tmp, { force: true }));
    const md5 = crypto.createHash('md5');
    const cuts = cutsOf(key);
    const rate = Number(opt['read-rate']);
    const began = Date.now();
    let size = 0, cut = false;
    req.on('data', chunk => {
      if (cut) return;
      const before = received.get(key) || 0;
      const done = cutsDone.get(key) || 0;
      if (done < cuts.length && before + chunk.length >= cuts[done]) {
        // Only the bytes up to the cut arrive; the rest of the part is lost with the connection.
        const keep = Math.max(0, cuts[done] - before);
        received.set(key, before + keep);
        cutsDone.set(key, done + 1);
        cut = true;
        out.destroy();
        fs.rmSync(tmp, { force: true });
        console.error(`cut ${where} ${before + keep}`);
        req.socket.destroy();
        return;
      }
      received.set(key, before + chunk.length);
      md5.update(chunk);
      size += chunk.length;
      out.write(chunk);
      if (rate > 0) {
        const due = began + (size / rate) * 1000 - Date.now();
        if (due > 0) {
          req.pause();
          setTimeout(() => req.resume(), due);
        }
      }
    });
    req.on('end', () => { if (!cut) out.end(); });
    req.on('error', () => fs.rmSync(tmp, { force: true }));
    out.on('finish', () => {
      if (cut) return;
      const digest = md5.digest('base64');
      const sent = req.headers['content-md5'];
      if (sent !== undefined && sent !== digest) {
        fs.rmSync(tmp, { force: true });
        return refuse(res, 400, 'InvalidDigest', 'The Content-MD5 you specified is not valid.', where);
      }
      fs.renameSync(tmp, file);
      const etag = `"${Buffer.from(digest, 'base64').toString('hex').toUpperCase()}"`;
      res.writeHead(200, { ETag: etag, 'x-oss-request-id': crypto.randomBytes(12).toString('hex').toUpperCase(), 'Content-Length': 0 });
      res.end();
      console.error(`part ${where} ${n} ${size}`);
    });
    return;
  }
  if (req.method === 'GET') {
    req.resume();
    const marker = Number(q['part-number-marker'] || 0);
    const max = Math.min(Number(q['max-parts'] || 1000), 1000);
    const all = partsOf(id).filter(p => p.n > marker);
    const page = all.slice(0, max);
    const truncated = all.length > page.length;
    let body = `<ListPartsResult><Bucket>${xmlEscape(bucket)}</Bucket><Key>${xmlEscape(key)}</Key><UploadId>${id}</UploadId>`;
    body += `<PartNumberMarker>${marker}</PartNumberMarker><NextPartNumberMarker>${page.length ? page[page.length - 1].n : marker}</NextPartNumberMarker>`;
    body += `<MaxParts>${max}</MaxParts><IsTruncated>${truncated}</IsTruncated>\n`;
    for (const p of page)
      body += `<Part><PartNumber>${p.n}</PartNumber><LastModified>${p.modified}</LastModified><ETag>${xmlEscape(p.etag)}</ETag><Size>${p.size}</Size></Part>\n`;
    body += '</ListPartsResult>\n';
    xmlAnswer(res, 200, body);
    console.error(`listed ${where} ${page.length}`);
    return;
  }
  if (req.method === 'DELETE') {
    req.resume();
    fs.rmSync(uploadDir(id), { recursive: true, force: true });
    res.writeHead(204, { 'x-oss-request-id': crypto.randomBytes(12).toString('hex').toUpperCase() });
    res.end();
    console.error(`aborted ${where} ${id}`);
    return;
  }
  if (req.method === 'POST') {
    let xml = '';
    req.setEncoding('utf8');
    req.on('data', c => { xml += c; });
    req.on('end', () => {
      const have = new Map(partsOf(id).map(p => [p.n, p]));
      const asked = [...xml.matchAll(/<Part>\s*<PartNumber>(\d+)<\/PartNumber>\s*<ETag>([^<]*)<\/ETag>\s*<\/Part>/g)]
        .map(m => ({ n: Number(m[1]), etag: m[2].replace(/&quot;/g, '"') }));
      if (!asked.length) return refuse(res, 400, 'MalformedXML', 'The XML you provided was not well-formed.', where);
      for (let i = 0; i < asked.length; i++) {
        const p = have.get(asked[i].n);
        if (i && asked[i].n <= asked[i - 1].n) return refuse(res, 400, 'InvalidPartOrder', 'The list of parts was not in ascending order.', where);
        if (!p || p.etag.toUpperCase() !== asked[i].etag.toUpperCase())
          return refuse(res, 400, 'InvalidPart', 'One or more of the specified parts could not be found or the specified entity tag might not have matched the part\'s entity tag.', where);
      }
      const target = path.join(opt.dir, bucket, ...key.split('/'));
      fs.mkdirSync(path.dirname(target), { recursive: true });
      const tmp = `${target}.part-${process.pid}-${crypto.randomBytes(4).toString('hex')}`;
      const crc = new Crc64();
      const md5s = [];
      let size = 0;
      const fd = fs.openSync(tmp, 'w');
      for (const a of asked) {
        const data = fs.readFileSync(path.join(uploadDir(id), String(a.n)));
        crc.update(data);
        md5s.push(crypto.createHash('md5').update(data).digest());
        fs.writeSync(fd, data);
        size += data.length;
      }
      fs.closeSync(fd);
      fs.renameSync(tmp, target);
      fs.rmSync(uploadDir(id), { recursive: true, force: true });
      if (key.startsWith('fault/cutcomplete/')) {
        console.error(`cut-complete ${where}`);
        req.socket.destroy();
        return;
      }
      const etag = `"${crypto.createHash('md5').update(Buffer.concat(md5s)).digest('hex').toUpperCase()}-${asked.length}"`;
      const headers = { ETag: etag };
      const c = key.startsWith('fault/crc/') ? '1234567890123456789' : crc.text();
      if (!key.startsWith('crc-form/none/')) headers['x-oss-hash-crc64ecma'] = c;
      xmlAnswer(res, 200, `<CompleteMultipartUploadResult><Location>/${xmlEscape(bucket)}/${xmlEscape(key)}</Location><Bucket>${xmlEscape(bucket)}</Bucket><Key>${xmlEscape(key)}</Key><ETag>${xmlEscape(etag)}</ETag></CompleteMultipartUploadResult>\n`, headers);
      console.error(`completed ${where} ${asked.length} ${size}`);
    });
    return;
  }
  req.resume();
  return refuse(res, 405, 'MethodNotAllowed', 'The specified method is not allowed against this resource.', where);
}

const server = http.createServer((req, res) => {
  const { bucket, key } = locate(req);
  const where = `${bucket}/${key}`;
  if (filterAnswer(req, res, key, where)) return;
  const q = queries(req);
  if ('uploads' in q || 'uploadId' in q) return multipart(req, res, bucket, key, where, q);
  if (req.method === 'HEAD') {
    req.resume();
    const bad = check(req, bucket, key);
    if (bad) {
      res.writeHead(403, { 'Content-Length': 0 });
      res.end();
      console.error(`head ${where} 403`);
      return;
    }
    const file = validKey(bucket, key) ? path.join(opt.dir, bucket, ...key.split('/')) : '';
    if (!file || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404, { 'Content-Length': 0 });
      res.end();
      console.error(`head ${where} 404`);
      return;
    }
    const data = fs.readFileSync(file);
    const crc = new Crc64();
    crc.update(data);
    res.writeHead(200, { 'Content-Length': data.length, 'x-oss-hash-crc64ecma': crc.text(),
      ETag: `"${crypto.createHash('md5').update(data).digest('hex').toUpperCase()}"` });
    res.end();
    console.error(`head ${where} 200`);
    return;
  }
  if (req.method !== 'PUT') {
    req.resume();
    return refuse(res, 405, 'MethodNotAllowed', 'The specified method is not allowed against this resource.', where);
  }
  const bad = check(req, bucket, key);
  if (bad) {
    req.resume();
    return refuse(res, 403, bad[0], bad[1], where);
  }
  const parts = key.split('/');
  if (!key || parts.some(p => p === '' || p === '.' || p === '..') || bucket.includes('/')) {
    req.resume();
    return refuse(res, 400, 'InvalidObjectName', 'The specified object is not valid.', where);
  }
  const target = path.join(opt.dir, bucket, ...parts);
  fs.mkdirSync(path.dirname(target), { recursive: true });
  const part = `${target}.part-${process.pid}-${crypto.randomBytes(4).toString('hex')}`;
  const out = fs.createWriteStream(part);
  const md5 = crypto.createHash('md5');
  const crc = new Crc64();
  let size = 0;
  const rate = Number(opt['read-rate']);
  const began = Date.now();
  // Written by hand rather than piped: a pipe resumes the request on its own when the file
  // drains, which would undo the pacing.
  req.on('data', chunk => {
    md5.update(chunk);
    crc.update(chunk);
    size += chunk.length;
    out.write(chunk);
    if (rate > 0) {
      // Hold the next read until the bytes so far are due; TCP then slows the sender.
      const due = began + (size / rate) * 1000 - Date.now();
      if (due > 0) {
        req.pause();
        setTimeout(() => req.resume(), due);
      }
    }
  });
  req.on('end', () => out.end());
  out.on('finish', () => {
    const digest = md5.digest('base64');
    const sent = req.headers['content-md5'];
    if (sent !== undefined && sent !== digest) {
      fs.rmSync(part, { force: true });
      return refuse(res, 400, 'InvalidDigest', 'The Content-MD5 you specified is not valid.', where);
    }
    fs.renameSync(part, target);
    const hex = Buffer.from(digest, 'base64').toString('hex');
    const etag = key.startsWith('etag-form/lower/') ? hex : `"${hex.toUpperCase()}"`;
    const headers = { ETag: etag, 'x-oss-request-id': crypto.randomBytes(12).toString('hex').toUpperCase(), 'Content-Length': 0 };
    const c = key.startsWith('fault/crc/') ? '1234567890123456789' : crc.text();
    if (!key.startsWith('crc-form/none/')) headers['x-oss-hash-crc64ecma'] = c;
    res.writeHead(200, headers);
    res.end();
    console.error(`stored ${where} ${size}`);
  });
  req.on('error', () => fs.rmSync(part, { force: true }));
});

server.listen(Number(opt.port), opt.host, () => {
  console.error(`listening ${server.address().port}`);
});
