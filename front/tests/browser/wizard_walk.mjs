// What the htmx wizard's browser walks share: the walk server over a private stack, and the job
// stream of that stack, read over the NATS client protocol.
import assert from "node:assert/strict";
import { once } from "node:events";
import net from "node:net";
import { createInterface } from "node:readline";
import { Stack } from "./stack.mjs";

// A private stack named `name` with the walk server (WIZARD_WALK_SERVER) in it: the stack and the
// server's base address.
export async function startWalk(name) {
  const stack = await Stack.start(name, process.env.MEETWISP_SOURCE_ROOT, { devSignIn: true });
  const server = stack.spawn(process.env.WIZARD_WALK_SERVER);
  const exited = once(server, "exit").then(([code]) => {
    throw new Error(`the walk server ended with ${code}`);
  });
  const [line] = await Promise.race([once(createInterface({ input: server.stdout }), "line"), exited]);
  return { stack, base: `http://127.0.0.1:${line.trim()}` };
}

// One request and its reply on the NATS client protocol.
export function natsRequest(port, subject, payload) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, "127.0.0.1");
    let buf = Buffer.alloc(0);
    let sent = false;
    sock.on("error", reject);
    sock.on("data", (d) => {
      buf = Buffer.concat([buf, d]);
      for (;;) {
        const eol = buf.indexOf("\r\n");
        if (eol < 0) return;
        const line = buf.subarray(0, eol).toString();
        if (line.startsWith("MSG ")) {
          const size = Number(line.split(" ").at(-1));
          if (buf.length < eol + 2 + size + 2) return;
          sock.destroy();
          resolve(JSON.parse(buf.subarray(eol + 2, eol + 2 + size).toString()));
          return;
        }
        buf = buf.subarray(eol + 2);
        if (line.startsWith("INFO") && !sent) {
          sent = true;
          sock.write(`CONNECT {"verbose":false,"pedantic":false,"headers":true}\r\nSUB _INBOX.walk 1\r\n`);
          sock.write(`PUB ${subject} _INBOX.walk ${Buffer.byteLength(payload)}\r\n${payload}\r\n`);
        }
      }
    });
  });
}

// The last message on "jobs.add.offer" of the stack's nats-server: its payload and its message id.
export async function lastJob(stack) {
  const reply = await natsRequest(stack.natsPort, "$JS.API.STREAM.MSG.GET.jobs", JSON.stringify({ last_by_subj: "jobs.add.offer" }));
  assert.ok(reply.message, JSON.stringify(reply));
  const headers = Buffer.from(reply.message.hdrs ?? "", "base64").toString();
  return { job: JSON.parse(Buffer.from(reply.message.data, "base64").toString()), msgId: /Nats-Msg-Id:\s*(\S+)/i.exec(headers)?.[1] };
}
