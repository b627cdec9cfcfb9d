'use strict';
// A multiplexer peer built on yamux-js, for the interop tests of tunnelclient_mux.
//
//   node peer.js server
//     Listens on 127.0.0.1 (the system picks the port), prints the port on one line and
//     echoes every stream of the first connection. Exits 0 when that connection closes
//     cleanly, 1 on any multiplexer error.
//   node peer.js client PORT STREAMS ROUNDS SIZE
//     Connects to 127.0.0.1:PORT, opens STREAMS streams and on each sends ROUNDS messages
//     of SIZE bytes one at a time, checking that each comes back unchanged. Then closes
//     the streams and the connection and exits 0; 1 on a mismatch or an error.
//
// MUX_DEBUG=1 in the environment passes yamux-js's own log lines to the standard error.
// Both sides ping every second and must be answered within two seconds. yamux-js loses
// bytes when a frame is split across reads, so messages stay small and go in lockstep.
const net = require('net');
const {Client, Server} = require('yamux-js');

const guard = setTimeout(() => {
    console.error('interop peer: timed out');
    process.exit(3);
}, 40000);

const config = {enableKeepAlive: true, keepAliveInterval: 1, connectionWriteTimeout: 2, logger: process.env.MUX_DEBUG ? console.error : () => {}};

function fail(what) {
    console.error('interop peer: ' + what);
    process.exit(1);
}

function pattern(size, seed) {
    const b = Buffer.alloc(size);
    let x = (seed * 7919 + 17) >>> 0;
    for (let i = 0; i < size; i++) {
        x = (Math.imul(x, 1103515245) + 12345) >>> 0;
        b[i] = x >>> 16;
    }
    return b;
}

function runServer() {
    const srv = net.createServer((sock) => {
        srv.close();
        const mux = new Server((stream) => {
            stream.on('data', (d) => stream.write(d));
            stream.on('error', (e) => fail('stream error: ' + e.message));
        }, config);
        mux.on('error', (e) => fail('session error: ' + e.message));
        sock.on('error', () => {});
        sock.on('close', () => {
            clearTimeout(guard);
            process.exit(0);
        });
        sock.pipe(mux).pipe(sock);
    });
    srv.listen(0, '127.0.0.1', () => console.log(String(srv.address().port)));
}

function runClient(port, streams, rounds, size) {
    const sock = net.connect(port, '127.0.0.1');
    const mux = new Client(config);
    mux.on('error', (e) => fail('session error: ' + e.message));
    sock.on('error', (e) => fail('connection error: ' + e.message));
    sock.pipe(mux).pipe(sock);
    let done = 0;
    for (let s = 0; s < streams; s++) {
        const stream = mux.open();
        let round = 0;
        let want = pattern(size, s * 1000);
        let got = [];
        let have = 0;
        stream.on('error', (e) => fail('stream error: ' + e.message));
        stream.on('data', (d) => {
            got.push(d);
            have += d.length;
            if (have < size) return;
            if (have > size || !Buffer.concat(got).equals(want)) fail('stream ' + stream.ID() + ': echo differs');
            got = [];
            have = 0;
            round++;
            if (round < rounds) {
                want = pattern(size, s * 1000 + round);
                stream.write(want);
                return;
            }
            stream.close();
            if (++done === streams) {
                // Stay a little so that pings go both ways, then leave.
                setTimeout(() => {
                    clearTimeout(guard);
                    console.log('ok ' + streams);
                    sock.end();
                    process.exit(0);
                }, 3500);
            }
        });
        stream.write(want);
    }
}

const [mode, ...args] = process.argv.slice(2);
if (mode === 'server') runServer();
else if (mode === 'client') runClient(Number(args[0]), Number(args[1]), Number(args[2]), Number(args[3]));
else fail('usage: node peer.js server | client PORT STREAMS ROUNDS SIZE');
