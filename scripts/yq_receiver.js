'use strict';
// A stand-in YQ system for trying the service: answers every request with 204 and writes it
// to stdout as one JSON line {"event":"request","time","method","url","contentType","body"},
// the body parsed when it is JSON. The first line is {"event":"ready","port":N}.
// Usage: node yq_receiver.js [--port N]   (0 picks a free port)
// Ends on SIGTERM, or when its standard input is a pipe and closes.
const fs = require('fs');
const http = require('http');

const maxBody = 1 << 20;

let port = 8080;
const args = process.argv.slice(2);
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--port' && i + 1 < args.length) {
    port = Number(args[++i]);
  } else {
    process.stderr.write('usage: node yq_receiver.js [--port N]\n');
    process.exit(2);
  }
}

const emit = (o) => process.stdout.write(JSON.stringify(o) + '\n');

const server = http.createServer((req, res) => {
  const chunks = [];
  let size = 0;
  req.on('data', (c) => {
    size += c.length;
    if (size <= maxBody) chunks.push(c);
  });
  req.on('end', () => {
    const text = Buffer.concat(chunks).toString('utf8');
    let body = text;
    try {
      body = JSON.parse(text);
    } catch (e) {
      // kept as text
    }
    emit({
      event: 'request',
      time: new Date().toISOString(),
      method: req.method,
      url: req.url,
      contentType: req.headers['content-type'],
      body: size <= maxBody ? body : `(${size} bytes, not kept)`,
    });
    res.writeHead(204);
    res.end();
  });
});
server.on('listening', () => emit({ event: 'ready', port: server.address().port }));
server.on('error', (e) => {
  process.stderr.write('yq receiver: ' + e.message + '\n');
  process.exit(1);
});
server.listen(port, '127.0.0.1');

// Started by a script that keeps a pipe open: do not outlive it.
if (fs.fstatSync(0).isFIFO()) {
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
}
process.on('SIGTERM', () => process.exit(0));
