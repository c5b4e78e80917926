#!/usr/bin/env node
// A small AMQP 1.0 topic broker for the integration tests.
//
// Usage: node broker.js [--port N | --fd N] [--hold] [--plain-only] [--reject COND[:DESCRIPTION]]
//                       [--no-settle] [--drop-on-attach]
//
// --fd listens on an inherited TCP socket the caller has already bound: between two brokers
// the caller keeps the port bound, so a connect meanwhile is refused and nobody else can take it.
// Every event goes to stdout as one JSON line, the first being {"event":"ready","port":N}.
// Messages are described section by section with their AMQP wire types, so a test sees a
// message exactly as it arrived; "at_ms" is when it arrived, in milliseconds of the monotonic
// clock (the one std::chrono::steady_clock reads on Linux). The environment variables
// BROKER_USER and BROKER_PASSWORD enable SASL PLAIN; ANONYMOUS (and no SASL at all) is
// accepted unless --plain-only.
//
// Fault modes can be changed at run time by a line on stdin or by a message to the address
// "$control" whose body is the same JSON text:
//   {"mode":"normal"} | {"mode":"reject","condition":"...","description":"..."} |
//   {"mode":"no-settle"} | {"action":"drop"} | {"hold":true|false} |
//   {"action":"detach","address":"..."} | {"action":"close","address":"...","condition":"...","description":"..."} |
//   {"close_after_session":N} | {"freeze":true|false}
// "detach" ends every link on the address with a detach that does not close it, "close" with
// one that does (carrying the condition, if given); the connection stays up.
// "close_after_session" closes each of the next N connections that begin a session right after
// the begin is answered (0 turns it off). "freeze" stops reading from every connection, present
// and new, until thawed: the broker then answers nothing, yet keeps its sockets and its control
// channel, and unlike a stopped process no signal from outside can thaw it.
// Each change is answered with {"event":"control",...} on stdout.
'use strict';

const rhea = require('rhea');
const messageCodec = require('rhea/lib/message.js');
const types = require('rhea/lib/types.js');
const readline = require('readline');

// Keep the raw transfer payload so messages are recorded and forwarded byte for byte.
const originalDecode = messageCodec.decode;
messageCodec.decode = function (buffer) {
  const msg = originalDecode(buffer);
  Object.defineProperty(msg, '__raw', { value: Buffer.from(buffer), enumerable: false });
  return msg;
};

function parseArgs(argv) {
  const opts = { port: 0, fd: -1, hold: false, plainOnly: false, mode: 'normal', condition: '', description: '', dropOnAttach: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error('missing value for ' + a);
      return argv[++i];
    };
    if (a === '--port') opts.port = Number(next());
    else if (a === '--fd') opts.fd = Number(next());
    else if (a === '--hold') opts.hold = true;
    else if (a === '--plain-only') opts.plainOnly = true;
    else if (a === '--no-settle') opts.mode = 'no-settle';
    else if (a === '--drop-on-attach') opts.dropOnAttach = true;
    else if (a === '--reject') {
      const v = next();
      const at = v.indexOf(':', v.indexOf(':') + 1);  // conditions hold one colon themselves
      opts.mode = 'reject';
      opts.condition = at < 0 ? v : v.slice(0, at);
      opts.description = at < 0 ? '' : v.slice(at + 1);
    } else throw new Error('unknown argument ' + a);
  }
  if (!Number.isInteger(opts.port) || opts.port < 0 || opts.port > 65535) throw new Error('invalid port');
  if (!Number.isInteger(opts.fd) || opts.fd < -1) throw new Error('invalid fd');
  return opts;
}

let opts;
try {
  opts = parseArgs(process.argv.slice(2));
} catch (e) {
  process.stderr.write('broker: ' + e.message + '\n');
  process.exit(2);
}

// Events are written once the current turn of the event loop is over, so that a delivery's
// outcome leaves for the sender before the broker spends time describing the message. An
// event may be given as a function that builds it then; the order of events is kept.
const pendingEvents = [];
function emit(obj) {
  pendingEvents.push(obj);
  if (pendingEvents.length === 1) setImmediate(flushEvents);
}
function flushEvents() {
  if (pendingEvents.length === 0) return;
  const lines = pendingEvents.splice(0).map((o) => JSON.stringify(typeof o === 'function' ? o() : o) + '\n');
  process.stdout.write(lines.join(''));
}
process.on('exit', flushEvents);

const TYPE_NAMES = {
  Null: 'null', Boolean: 'boolean', True: 'boolean', False: 'boolean', Ubyte: 'ubyte', Ushort: 'ushort',
  Uint: 'uint', SmallUint: 'uint', Uint0: 'uint', Ulong: 'ulong', SmallUlong: 'ulong', Ulong0: 'ulong',
  Byte: 'byte', Short: 'short', Int: 'int', SmallInt: 'int', Long: 'long', SmallLong: 'long',
  Float: 'float', Double: 'double', CharUTF32: 'char', Timestamp: 'timestamp', Uuid: 'uuid',
  Vbin8: 'binary', Vbin32: 'binary', Str8: 'string', Str32: 'string', Sym8: 'symbol', Sym32: 'symbol',
  List0: 'list', List8: 'list', List32: 'list', Map8: 'map', Map32: 'map', Array8: 'array', Array32: 'array',
};

// A wire value as {type, value}; compound values hold described members.
function describe(t) {
  if (t === undefined || t === null || !t.type) return { type: 'unknown', value: String(t) };
  const type = TYPE_NAMES[t.type.name] || t.type.name;
  let value = t.value;
  if (type === 'binary' || type === 'uuid') value = Buffer.from(value).toString('hex');
  else if (type === 'timestamp') value = value instanceof Date ? value.getTime() : Number(value);
  else if (type === 'ulong' || type === 'long') value = typeof value === 'number' ? value : Number(value);
  else if (type === 'list' || type === 'array') value = (value || []).map(describe);
  else if (type === 'map') {
    const pairs = [];
    for (let i = 0; i + 1 < value.length; i += 2) pairs.push([describe(value[i]), describe(value[i + 1])]);
    value = pairs;
  }
  const out = { type, value };
  if (t.descriptor) out.descriptor = describe(t.descriptor);
  return out;
}

const HEADER_FIELDS = ['durable', 'priority', 'ttl', 'first_acquirer', 'delivery_count'];
const PROPERTY_FIELDS = ['message_id', 'user_id', 'to', 'subject', 'reply_to', 'correlation_id', 'content_type',
  'content_encoding', 'absolute_expiry_time', 'creation_time', 'group_id', 'group_sequence', 'reply_to_group_id'];
const SECTION_NAMES = {
  0x70: 'header', 0x71: 'delivery_annotations', 0x72: 'message_annotations', 0x73: 'properties',
  0x74: 'application_properties', 0x75: 'data', 0x76: 'amqp_sequence', 0x77: 'amqp_value', 0x78: 'footer',
};

// The message's sections as they are on the wire: fields that are absent (or null) are left out.
function describeSections(raw) {
  const out = [];
  const reader = new types.Reader(raw);
  while (reader.remaining()) {
    const s = reader.read();
    const code = s.descriptor ? Number(s.descriptor.value) : -1;
    const name = SECTION_NAMES[code] || ('unknown:' + code);
    if (name === 'header' || name === 'properties') {
      const names = name === 'header' ? HEADER_FIELDS : PROPERTY_FIELDS;
      const fields = {};
      (s.value || []).forEach((f, i) => {
        if (f && f.type && f.type.name !== 'Null') fields[names[i] || ('field' + i)] = describe(f);
      });
      out.push({ section: name, fields });
    } else {
      const v = describe(s);
      delete v.descriptor;
      out.push({ section: name, value: v });
    }
  }
  return out;
}

function terminusJSON(t) {
  if (!t) return null;
  const caps = t.capabilities === undefined || t.capabilities === null ? [] : [].concat(t.capabilities).map(String);
  return { address: t.address === undefined ? null : t.address, capabilities: caps };
}

const state = { mode: opts.mode, condition: opts.condition, description: opts.description, hold: opts.hold,
  closeAfterSession: 0, frozen: false };
const subscribers = new Map();  // address -> Set of sender links towards clients
const held = new Map();         // address -> raw payloads waiting for a receiver
const pending = new Map();      // sender link -> raw payloads waiting for credit
const sockets = new Set();
const links = new Set();         // every attached link of either role, by its __address
let nextConn = 1;

function deliver(sender, raw) {
  if (sender.__ready && sender.sendable()) sender.send(raw, undefined, 0);
  else {
    if (!pending.has(sender)) pending.set(sender, []);
    pending.get(sender).push(raw);
  }
}

function publish(address, raw) {
  const subs = subscribers.get(address);
  if (subs && subs.size > 0) {
    for (const s of subs) deliver(s, raw);
    return subs.size;
  }
  if (state.hold) {
    if (!held.has(address)) held.set(address, []);
    held.get(address).push(raw);
  }
  return 0;
}

function control(cmd) {
  if (cmd.mode === 'normal') Object.assign(state, { mode: 'normal', condition: '', description: '' });
  else if (cmd.mode === 'reject') Object.assign(state, { mode: 'reject', condition: String(cmd.condition || ''), description: String(cmd.description || '') });
  else if (cmd.mode === 'no-settle') state.mode = 'no-settle';
  if (typeof cmd.hold === 'boolean') state.hold = cmd.hold;
  if (Number.isInteger(cmd.close_after_session) && cmd.close_after_session >= 0) {
    state.closeAfterSession = cmd.close_after_session;
  }
  if (typeof cmd.freeze === 'boolean' && cmd.freeze !== state.frozen) {
    state.frozen = cmd.freeze;
    for (const s of sockets) {
      if (state.frozen) s.pause();
      else s.resume();
    }
  }
  let dropped = 0;
  if (cmd.action === 'drop') {
    for (const s of sockets) { s.destroy(); dropped++; }
  }
  let ended = 0;
  if (cmd.action === 'detach' || cmd.action === 'close') {
    for (const l of [...links]) {
      if (l.__address !== String(cmd.address)) continue;
      if (cmd.action === 'detach') l.detach();
      else l.close(cmd.condition ? { condition: String(cmd.condition), description: String(cmd.description || '') } : undefined);
      removeLink(l);
      ended++;
    }
  }
  emit({ event: 'control', mode: state.mode, condition: state.condition, description: state.description, hold: state.hold,
    close_after_session: state.closeAfterSession, frozen: state.frozen, dropped, ended });
}

function removeLink(link) {
  links.delete(link);
  for (const set of subscribers.values()) set.delete(link);
  pending.delete(link);
}

const container = rhea.create_container({ id: 'test-broker' });
const user = process.env.BROKER_USER;
const password = process.env.BROKER_PASSWORD;
if (user !== undefined && user !== '') {
  container.sasl_server_mechanisms.enable_plain((u, p) => u === user && p === password);
}
if (!opts.plainOnly) container.sasl_server_mechanisms.enable_anonymous();
else if (user === undefined || user === '') {
  process.stderr.write('broker: --plain-only needs BROKER_USER and BROKER_PASSWORD\n');
  process.exit(2);
}

container.on('connection_open', (ctx) => {
  const c = ctx.connection;
  c.__id = nextConn++;
  const sasl = c.sasl_transport && (c.sasl_transport.selected || c.sasl_transport);
  const server = sasl && sasl.transports ? null : sasl;
  let mechanism = null;
  if (server && server.mechanism) mechanism = server.mechanism instanceof Object && server.mechanism.constructor ? server.mechanism.constructor.name : null;
  const names = { PlainServer: 'PLAIN', AnonymousServer: 'ANONYMOUS', ExternalServer: 'EXTERNAL' };
  emit({ event: 'connection', conn: c.__id, container_id: c.remote.open ? c.remote.open.container_id : null,
    sasl: mechanism ? (names[mechanism] || mechanism) : 'none', user: server && server.username !== undefined ? server.username : null });
});

container.on('session_open', (ctx) => {
  if (state.closeAfterSession <= 0) return;
  state.closeAfterSession--;
  // The begin is answered already; the close is written right after it.
  ctx.connection.close();
});

function maybeDropOnAttach(ctx) {
  if (!opts.dropOnAttach) return false;
  ctx.connection.socket.destroy();
  return true;
}

// A client's receiver: the broker sends to it.
container.on('sender_open', (ctx) => {
  const link = ctx.sender;
  const remote = link.remote.attach;
  link.set_source(remote.source || {});
  link.set_target(remote.target || {});
  emit({ event: 'attach', conn: ctx.connection.__id, role: 'receiver', name: link.name,
    source: terminusJSON(remote.source), target: terminusJSON(remote.target) });
  if (maybeDropOnAttach(ctx)) return;
  const address = remote.source && remote.source.address ? remote.source.address : '';
  link.__address = address;
  links.add(link);
  if (!subscribers.has(address)) subscribers.set(address, new Set());
  subscribers.get(address).add(link);
  const waiting = held.get(address);
  if (waiting) {
    held.delete(address);
    for (const raw of waiting) deliver(link, raw);
  }
  // Transfers must not overtake our attach reply, which rhea writes on the next tick.
  setImmediate(() => {
    link.__ready = true;
    flush(link);
  });
});

function flush(sender) {
  const q = pending.get(sender);
  while (sender.__ready && q && q.length > 0 && sender.sendable()) sender.send(q.shift(), undefined, 0);
}

container.on('sendable', (ctx) => flush(ctx.sender));

// A client's sender: the broker receives from it.
container.on('receiver_open', (ctx) => {
  const link = ctx.receiver;
  const remote = link.remote.attach;
  link.set_source(remote.source || {});
  link.set_target(remote.target || {});
  emit({ event: 'attach', conn: ctx.connection.__id, role: 'sender', name: link.name,
    source: terminusJSON(remote.source), target: terminusJSON(remote.target) });
  if (maybeDropOnAttach(ctx)) return;
  link.__address = remote.target && remote.target.address ? remote.target.address : '';
  links.add(link);
});

container.on('message', (ctx) => {
  const link = ctx.receiver;
  const delivery = ctx.delivery;
  const raw = ctx.message.__raw;
  const address = link.__address;
  if (address === '$control') {
    let body = ctx.message.body;
    try {
      control(JSON.parse(typeof body === 'string' ? body : String(body)));
      delivery.accept();
    } catch (e) {
      delivery.reject({ condition: 'amqp:invalid-field', description: String(e.message) });
    }
    return;
  }
  const outcome = state.mode === 'normal' ? 'accepted' : state.mode === 'reject' ? 'rejected' : 'none';
  const conn = ctx.connection.__id;
  const format = delivery.format || 0;
  const settled = !!delivery.remote_settled;
  const atMs = Number(process.hrtime.bigint()) / 1e6;
  emit(() => {
    let sections = null;
    try {
      sections = describeSections(raw);
    } catch (e) {
      sections = [{ section: 'undecodable', value: { type: 'error', value: String(e.message) } }];
    }
    return { event: 'message', conn, link: link.name, address, format, settled, outcome, sections,
      raw: raw.toString('base64'), at_ms: atMs };
  });
  if (state.mode === 'reject') {
    const error = state.condition ? { condition: state.condition, description: state.description || undefined } : undefined;
    delivery.reject(error);
    return;
  }
  if (state.mode === 'no-settle') return;
  delivery.accept();
  publish(address, raw);
});

for (const ev of ['receiver_close', 'sender_close', 'receiver_error', 'sender_error']) {
  container.on(ev, (ctx) => {
    const link = ctx.receiver || ctx.sender;
    removeLink(link);
    if (ev.endsWith('close')) emit({ event: 'detach', conn: ctx.connection.__id, name: link.name });
  });
}

container.on('connection_close', (ctx) => {
  emit({ event: 'close', conn: ctx.connection.__id });
});

container.on('disconnected', (ctx) => {
  const c = ctx.connection;
  for (const set of subscribers.values()) {
    for (const l of set) if (l.connection === c) set.delete(l);
  }
  for (const l of pending.keys()) if (l.connection === c) pending.delete(l);
  for (const l of [...links]) if (l.connection === c) links.delete(l);
  emit({ event: 'disconnected', conn: c.__id === undefined ? null : c.__id });
});

// Errors of single connections must never stop the broker.
container.on('error', (e) => emit({ event: 'error', error: String(e && e.message ? e.message : e) }));
process.on('uncaughtException', (e) => emit({ event: 'error', error: String(e && e.stack ? e.stack : e) }));

// Always hand our own receivers plenty of credit and settle by hand.
container.options.autoaccept = false;

const server = container.listen(opts.fd >= 0 ? { fd: opts.fd } : { host: '127.0.0.1', port: opts.port });
server.on('connection', (socket) => {
  // Small frames (an outcome, a flow) go out at once rather than wait for the peer's ack.
  socket.setNoDelay(true);
  sockets.add(socket);
  if (state.frozen) socket.pause();
  socket.on('close', () => sockets.delete(socket));
});
server.on('listening', () => emit({ event: 'ready', port: server.address().port }));
server.on('error', (e) => {
  process.stderr.write('broker: ' + e.message + '\n');
  process.exit(1);
});

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  if (line.trim() === '') return;
  try {
    control(JSON.parse(line));
  } catch (e) {
    emit({ event: 'error', error: 'bad control line: ' + e.message });
  }
});
// The test that started us is gone: do not linger.
rl.on('close', () => process.exit(0));
process.on('SIGTERM', () => process.exit(0));
