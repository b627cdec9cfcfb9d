// A WebSocket peer made with npm `ws` for the interop tests. Prints its port first, then one
// line per event. Modes: echo, reject (401 on upgrade), protocol (forces a subprotocol header).
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const { WebSocketServer } = require('ws');

const mode = process.argv[2] || 'echo';
// Mode "tls": the same echo peer behind node's own TLS, with the certificate and key named by
// TLS_CERT and TLS_KEY.
const server = mode === 'tls'
  ? https.createServer({ cert: fs.readFileSync(process.env.TLS_CERT), key: fs.readFileSync(process.env.TLS_KEY) })
  : http.createServer();
// The relay reads text frames as binary too, so this peer must not check UTF-8 either.
const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false, skipUTF8Validation: true });

server.on('upgrade', (req, socket, head) => {
  if (mode === 'reject') {
    socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n');
    setTimeout(() => process.exit(0), 100);
    return;
  }
  if (mode === 'protocol') {
    wss.once('headers', (headers) => headers.push('Sec-WebSocket-Protocol: chat'));
  }
  console.log(`path ${req.url} origin ${req.headers.origin}`);
  wss.handleUpgrade(req, socket, head, (ws) => {
    ws.on('message', (data) => {
      if (data.toString('latin1') === 'ping-me') {
        ws.ping(Buffer.from('hello-ping'));
        return;
      }
      ws.send(data, { binary: true });
    });
    ws.on('error', (err) => console.log(`error ${err.message}`));
    ws.on('pong', (data) => {
      ws.send(Buffer.from(`pong:${data.toString()}`));
      ws.close(1000);
    });
    ws.on('close', (code) => {
      console.log(`close ${code}`);
      server.close();
      process.exit(0);
    });
  });
});

server.listen(0, '127.0.0.1', () => console.log(server.address().port));
setTimeout(() => process.exit(2), 30000).unref();
