#!/usr/bin/env node
// Stand-in object store for tests and `make run`: accepts PUT of an object when the request's V1 or
// V4 signature equals the one the official Node.js SDK computes for it with its own signing
// functions, checks Content-MD5 against the body and stores the object under <dir>/<bucket>/<key>.
// Refusals are the service's XML error answers.
//
// node server.js --dir D --id ACCESS_KEY_ID --secret SECRET [--region R] [--port 0] [--host 127.0.0.1]
//                [--read-rate BYTES_PER_SECOND]
// With --read-rate, each request's body is read no faster than that, as over a classroom's uplink.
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
// under "crc-form/none/" has none, and one under "fault/crc/" is stored with a wrong one.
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
    const canonical = signUtils.buildCanonicalString(req.method, `/${bucket}/${key}`, { headers: req.headers, parameters: queries(req) });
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

const server = http.createServer((req, res) => {
  const { bucket, key } = locate(req);
  const where = `${bucket}/${key}`;
  if (filterAnswer(req, res, key, where)) return;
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
