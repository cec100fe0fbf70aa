// Reads an MCAP file with the independent @mcap/core reader and prints what
// it holds as JSON, so the tests can compare it with what they wrote and a
// user can read a recording back. USAGE below says how to call it.
import { readFile } from "node:fs/promises";
import { createInterface } from "node:readline";
import { McapStreamReader, McapIndexedReader } from "@mcap/core";
import { loadDecompressHandlers } from "@mcap/support";
import { crc32 } from "@foxglove/crc";

const USAGE = `Usage: node tools/mcap-check/check.mjs FILE [--data] [--unfinished]

Reads the MCAP file FILE with the independent @mcap/core reader and prints what
it holds as one JSON object: header, schemas, channels (topic, encoding),
metadata, chunks, statistics and one entry per message (channel id, sequence,
log and publish time in nanoseconds).

  --data        adds each message's payload, as text: a recorded value's JSON
                (hand_joint_angles: {"header": ..., "fingers": [...]})
  --unfinished  reads a file whose writer never finished it (a crash) as a
                streaming reader does: every complete record up to where the
                bytes end, no footer or summary required
  --help        prints this text

Or: node tools/mcap-check/check.mjs --serve
  one request a line on stdin, {"file": F, "data": bool, "unfinished": bool},
  one answer a line on stdout: what FILE would print, or {"error": text}.
  A test that reads several files pays for starting node once.
`;
const FLAGS = ["--data", "--unfinished"];

const decompressHandlers = await loadDecompressHandlers();
const big = (v) => v.toString();
const text = new TextDecoder();

async function check(file, withData, unfinished) {
  const bytes = new Uint8Array(await readFile(file));

  const out = {
    header: null, schemas: [], channels: [], metadata: [], messages: [], chunks: [],
    statistics: null, chunkIndexes: 0, metadataIndexes: [], dataSectionCrcOk: false,
    summaryCrcOk: false, indexedMessages: 0, indexedOrderOk: false,
  };

  // Stream pass: every CRC (chunks, data section via our own recomputation).
  const stream = new McapStreamReader({ includeChunks: true, decompressHandlers, validateCrcs: true });
  stream.append(bytes);
  let offset = 0;
  for (let r; (r = stream.nextRecord()); ) {
    switch (r.type) {
      case "Header": out.header = { profile: r.profile, library: r.library }; break;
      case "Schema":
        if (!out.schemas.some((s) => s.id === r.id))
          out.schemas.push({ id: r.id, name: r.name, encoding: r.encoding, data: text.decode(r.data) });
        break;
      case "Channel":
        if (!out.channels.some((c) => c.id === r.id))
          out.channels.push({ id: r.id, schemaId: r.schemaId, topic: r.topic,
            messageEncoding: r.messageEncoding, metadata: Object.fromEntries(r.metadata) });
        break;
      case "Message": {
        const m = { channelId: r.channelId, sequence: r.sequence, logTime: big(r.logTime),
          publishTime: big(r.publishTime) };
        if (withData) m.data = text.decode(r.data);
        out.messages.push(m);
        break;
      }
      case "Metadata": out.metadata.push({ name: r.name, entries: [...r.metadata.entries()] }); break;
      case "Chunk": out.chunks.push({ compression: r.compression, uncompressedSize: big(r.uncompressedSize) }); break;
      case "Statistics":
        out.statistics = { messageCount: big(r.messageCount), schemaCount: r.schemaCount,
          channelCount: r.channelCount, metadataCount: r.metadataCount, chunkCount: r.chunkCount,
          messageStartTime: big(r.messageStartTime), messageEndTime: big(r.messageEndTime),
          channelMessageCounts: Object.fromEntries([...r.channelMessageCounts].map(([k, v]) => [k, big(v)])) };
        break;
      case "ChunkIndex": out.chunkIndexes += 1; break;
      case "MetadataIndex": out.metadataIndexes.push(r.name); break;
      default: break;
    }
  }
  if (unfinished) {
    out.complete = stream.done();
    return out;
  }
  if (!stream.done()) throw new Error("stream reader did not reach the footer");

  // Indexed pass: footer, summary CRC, chunk indexes and message indexes.
  const readable = {
    size: async () => BigInt(bytes.length),
    read: async (off, len) => bytes.subarray(Number(off), Number(off + len)),
  };
  const indexed = await McapIndexedReader.Initialize({ readable, decompressHandlers });
  out.summaryCrcOk = indexed.footer.summaryCrc !== 0;
  const dataEnd = Number(indexed.dataEndOffset);
  out.dataSectionCrcOk = indexed.dataSectionCrc !== undefined &&
    crc32(bytes.subarray(0, dataEnd)) === indexed.dataSectionCrc;
  let last = -1n;
  out.indexedOrderOk = true;
  for await (const m of indexed.readMessages()) {
    out.indexedMessages += 1;
    if (m.logTime < last) out.indexedOrderOk = false;
    last = m.logTime;
  }
  return out;
}

const [file, ...flags] = process.argv.slice(2);
if (file === "--help" || file === "-h") {
  process.stdout.write(USAGE);
} else if (file === undefined || (file.startsWith("-") && file !== "--serve") ||
           flags.some((f) => !FLAGS.includes(f))) {
  const bad = [file, ...flags].find((a) => a !== undefined && a.startsWith("-") &&
                                          a !== "--serve" && !FLAGS.includes(a));
  process.stderr.write((bad ? `unknown option ${bad}\n\n` : "") + USAGE);
  process.exitCode = 2;
} else if (file === "--serve") {
  const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
  for await (const line of lines) {
    let answer;
    try {
      const q = JSON.parse(line);
      answer = await check(q.file, Boolean(q.data), Boolean(q.unfinished));
    } catch (e) {
      answer = { error: String(e?.stack ?? e) };
    }
    process.stdout.write(JSON.stringify(answer) + "\n");
  }
} else {
  const out = await check(file, flags.includes("--data"), flags.includes("--unfinished"));
  process.stdout.write(JSON.stringify(out) + "\n");
}
