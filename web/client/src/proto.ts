// The pushed messages, decoded with the server's own schema (proto/game.proto, carried in schema.ts).
import protobuf from 'protobufjs';
import { kGameProto } from './schema.js';

const root = new protobuf.Root();
// game.proto imports google/protobuf/any.proto; protobufjs ships its definition.
const common = protobuf.common as unknown as Record<string, { nested: protobuf.INamespace['nested'] }>;
root.addJSON(common['google/protobuf/any.proto'].nested!);
protobuf.parse(kGameProto, root, { keepCase: true });
root.resolveAll();

const kindEnum = root.lookupEnum('gameproto.NotifyTypeEnum');

// Plain objects: 64-bit numbers as numbers (times and ids fit), enums as numbers, zero values filled.
const kObjectOptions: protobuf.IConversionOptions = { longs: Number, enums: Number, defaults: true, arrays: true };

// A decoded message: fields as the schema spells them.
export type Message = Record<string, any>;

export interface Decoded {
  kind: number;
  kindName: string; // "JoinRoom", "OpenFinish", ...: the enum name without its prefix
  message: Message | null; // null for kinds that carry no message
}

// Each kind carries the message of the same name (NotifyTypeJoinRoom carries JoinRoom).
export function decodeKind(kind: number, data: Uint8Array): Decoded {
  const enumName = kindEnum.valuesById[kind];
  if (enumName === undefined) return { kind, kindName: `kind ${kind}`, message: null };
  const kindName = enumName.replace(/^NotifyType/, '');
  const type = root.lookup(`gameproto.${kindName}`);
  if (!(type instanceof protobuf.Type)) return { kind, kindName, message: null };
  return { kind, kindName, message: decodeType(type, data) };
}

function decodeType(type: protobuf.Type, data: Uint8Array): Message {
  return type.toObject(type.decode(data), kObjectOptions);
}

// The payload of a reply: an Any whose type URL ends in the message's full name.
export function unpackAny(any: Message | null | undefined): { typeName: string; message: Message } | null {
  if (!any || !any.type_url) return null;
  const typeName = String(any.type_url).slice(String(any.type_url).lastIndexOf('/') + 1);
  const type = root.lookup(typeName);
  if (!(type instanceof protobuf.Type)) throw new Error(`reply carries unknown type ${typeName}`);
  return { typeName, message: decodeType(type, any.value as Uint8Array) };
}

export function kindValue(name: string): number {
  const v = kindEnum.values[`NotifyType${name}`];
  if (v === undefined) throw new Error(`no notify kind ${name}`);
  return v;
}
