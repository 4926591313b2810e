// The qznn game server's client protocol: framing, encryption, requests and pushes, and the check
// of a settled round against the day's published commitment.
export { GameClient, type ClientHandlers, type ClientOptions, type Reply, type WebSocketClass, type WebSocketLike } from './client.js';
export { decodeKind, kindValue, unpackAny, type Decoded, type Message } from './proto.js';
export { decodePush, FrameCipher, toBase64, type Push } from './wire.js';
export { fromHex, md5, sha256, toHex } from './hash.js';
export { dealHands, issueIndex, kChainSteps, stepsToTarget, verifyRound, type PublishedRound, type RoundCheck, type RoundVerdict, type VerifyOptions } from './verify.js';
