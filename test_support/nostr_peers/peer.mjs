// nostr-tools as the independent Nostr peer of the gift-wrap tests. Reads
// one JSON request on stdin and writes one JSON answer on stdout.
//
//   {"open": WRAP, "recipient": SECRET_HEX}
//     -> {"seal": SEAL, "rumor": RUMOR}: the layers as nostr-tools reads them
//   {"build": {"sender": HEX, "wrapKey": HEX, "recipient": PUBLIC_HEX,
//              "content": TEXT, "expiration": N, "rumorTime": N, "sealTime": N, "wrapTime": N}}
//     -> {"wrap": WRAP}: the three layers made with nostr-tools' own NIP-44
//   {"verify": EVENT} -> {"valid": BOOL}
import { finalizeEvent, getEventHash, getPublicKey, verifyEvent } from 'nostr-tools/pure';
import * as nip44 from 'nostr-tools/nip44';
const hexToBytes = hex => Uint8Array.from(Buffer.from(hex, 'hex'));

const input = JSON.parse(await new Promise(resolve => {
  let text = '';
  process.stdin.on('data', chunk => { text += chunk; });
  process.stdin.on('end', () => resolve(text));
}));

let answer;
if (input.open) {
  const secret = hexToBytes(input.recipient);
  const seal = JSON.parse(nip44.decrypt(input.open.content, nip44.getConversationKey(secret, input.open.pubkey)));
  const rumor = JSON.parse(nip44.decrypt(seal.content, nip44.getConversationKey(secret, seal.pubkey)));
  answer = { seal, rumor, wrapValid: verifyEvent(input.open), sealValid: verifyEvent(seal) };
} else if (input.build) {
  const b = input.build;
  const sender = hexToBytes(b.sender);
  const wrapKey = hexToBytes(b.wrapKey);
  const rumor = {
    pubkey: getPublicKey(sender), created_at: b.rumorTime, kind: 14, tags: [['p', b.recipient]], content: b.content,
  };
  rumor.id = getEventHash(rumor);
  const seal = finalizeEvent({
    created_at: b.sealTime, kind: 13, tags: [],
    content: nip44.encrypt(JSON.stringify(rumor), nip44.getConversationKey(sender, b.recipient)),
  }, sender);
  const wrap = finalizeEvent({
    created_at: b.wrapTime, kind: 1059, tags: [['p', b.recipient], ['expiration', String(b.expiration)]],
    content: nip44.encrypt(JSON.stringify(seal), nip44.getConversationKey(wrapKey, b.recipient)),
  }, wrapKey);
  answer = { wrap };
} else if (input.verify) {
  answer = { valid: verifyEvent(input.verify) };
}
process.stdout.write(JSON.stringify(answer) + '\n');
