// Encodes text-format messages with the published Meshtastic schema
// (@meshtastic/protobufs on @bufbuild/protobuf), for comparison with
// `protoc --encode` on the tests' own subset. Each input line is
// "<message name> <text format>"; each output line is the hex of the
// encoded message, or "error: ..." when the text does not fit the schema.
import { readFileSync } from 'node:fs';
import { toBinary } from '@bufbuild/protobuf';
import { fromText } from '@bufbuild/protobuf/txtpb';
import { ATAK, Mesh, Mqtt, Telemetry } from '@meshtastic/protobufs';

const schemas = {
  ServiceEnvelope: Mqtt.ServiceEnvelopeSchema,
  MeshPacket: Mesh.MeshPacketSchema,
  Data: Mesh.DataSchema,
  Position: Mesh.PositionSchema,
  User: Mesh.UserSchema,
  Telemetry: Telemetry.TelemetrySchema,
  TAKPacket: ATAK.TAKPacketSchema,
};

const out = [];
for (const line of readFileSync(process.argv[2], 'utf8').split('\n')) {
  if (!line) continue;
  const sp = line.indexOf(' ');
  const name = line.slice(0, sp);
  try {
    const schema = schemas[name];
    if (!schema) throw new Error(`unknown message ${name}`);
    const bytes = toBinary(schema, fromText(schema, line.slice(sp + 1)));
    out.push(Buffer.from(bytes).toString('hex'));
  } catch (e) {
    out.push(`error: ${e.message}`);
  }
}
process.stdout.write(out.join('\n') + '\n');
