// A real Nostr relay for the private-internet tests: @nostr-relay/core over
// ws on Node's TLS, with NIP-42 on for relay-a.example and an in-memory
// store. It listens on 127.0.0.1 at a port the system picks and prints
// {"port": N} on its first line; the test ends it by its process id.
//
//   node relay.mjs --cert CERT.pem --key KEY.pem [--auth-required] [--answer-delay MS]
//
// --auth-required answers a REQ of an unauthenticated client with
// ["CLOSED", id, "auth-required: ..."], as public relays that keep gift
// wraps for their recipients do.
//
// --answer-delay holds every answer MS milliseconds of real time before it
// goes out, the WebSocket upgrade's and every message's, in their order: a
// relay on a loaded machine, for the beds that must wait for it.
import { readFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { EventRepository } from '@nostr-relay/common';
import { NostrRelay } from '@nostr-relay/core';
import { WebSocketServer } from 'ws';

const args = process.argv.slice(2);
const option = name => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : undefined;
};
const authRequired = args.includes('--auth-required');
const answerDelay = Number(option('--answer-delay') ?? 0);
// Timers of one delay fire in the order they were set, so answers keep theirs.
const later = answer => (answerDelay > 0 ? setTimeout(answer, answerDelay) : answer());

const matches = (filter, event) => {
  if (filter.ids && !filter.ids.includes(event.id)) return false;
  if (filter.kinds && !filter.kinds.includes(event.kind)) return false;
  if (filter.authors && !filter.authors.includes(event.pubkey)) return false;
  for (const [key, values] of Object.entries(filter)) {
    if (!key.startsWith('#')) continue;
    const name = key.slice(1);
    if (!event.tags.some(tag => tag[0] === name && values.includes(tag[1]))) return false;
  }
  return true;
};

// The store: what was published, kept while the relay runs.
class MemoryRepository extends EventRepository {
  events = [];
  isSearchSupported() { return false; }
  upsert(event) {
    const duplicate = this.events.some(stored => stored.id === event.id);
    if (!duplicate) this.events.push(event);
    return { isDuplicate: duplicate };
  }
  find(filter) { return this.events.filter(event => matches(filter, event)); }
  async destroy() {}
}

const relay = new NostrRelay(new MemoryRepository(), { hostname: 'relay-a.example', logLevel: 3 });
if (authRequired) {
  relay.register({
    async handleMessage(ctx, message, next) {
      if (message[0] === 'REQ' && !ctx.pubkey) {
        ctx.sendMessage(['CLOSED', message[1], 'auth-required: sign in to read your wraps']);
        return { messageType: 'REQ', events: [] };
      }
      return next();
    },
  });
}

const server = createServer({ cert: readFileSync(option('--cert')), key: readFileSync(option('--key')) });
const sockets = new WebSocketServer({ noServer: true, perMessageDeflate: false });
server.on('upgrade', (request, socket, head) => {
  // A client gone while its answer waits must not end the relay.
  const gone = () => socket.destroy();
  socket.on('error', gone);
  later(() => {
    socket.removeListener('error', gone);
    sockets.handleUpgrade(request, socket, head, client => sockets.emit('connection', client, request));
  });
});
sockets.on('connection', socket => {
  const send = socket.send.bind(socket);
  socket.send = (...message) => later(() => send(...message));
  relay.handleConnection(socket);
  socket.on('message', async data => {
    let message;
    try {
      message = JSON.parse(data.toString());
    } catch {
      return;
    }
    if (!Array.isArray(message)) return;
    await relay.handleMessage(socket, message);
  });
  socket.on('close', () => relay.handleDisconnect(socket));
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});
