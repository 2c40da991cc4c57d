// Preloaded (node -r) into the reference MCP server under test: every server
// socket it opens listens on 127.0.0.1 only, whatever host or port it asks
// for (port 0: the system picks a free one), and the first bound port is
// written to $PALAVO_PORT_FILE (whole, by rename) for the test to read.
"use strict";
const fs = require("node:fs");
const net = require("node:net");

const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  const callback = typeof args[args.length - 1] === "function" ? args.pop() : undefined;
  this.once("listening", () => {
    const file = process.env.PALAVO_PORT_FILE;
    if (file) {
      fs.writeFileSync(file + ".part", String(this.address().port));
      fs.renameSync(file + ".part", file);
    }
  });
  return listen.call(this, { port: 0, host: "127.0.0.1" }, callback);
};
