// Cells per second of h3-js on node, for the side-by-side benchmark.
// argv[2]: number of points; prints {"cells_per_second": n, "checksum": n}.
const path = require("path");
const h3 = require(path.join(__dirname, "../../tools/node_modules/h3-js"));
const n = Number(process.argv[2] || 200000);
let seed = 12345;
const rnd = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648; };
const pts = [];
for (let i = 0; i < n; i++) pts.push([Math.asin(2 * rnd() - 1) * 180 / Math.PI, rnd() * 360 - 180]);
let sum = 0;
for (let i = 0; i < 2000; i++) sum += h3.latLngToCell(pts[i][0], pts[i][1], 8).length;  // warm-up
const t0 = process.hrtime.bigint();
for (const p of pts) for (let r = 3; r <= 8; r++) sum += h3.latLngToCell(p[0], p[1], r).length;
const s = Number(process.hrtime.bigint() - t0) / 1e9;
process.stdout.write(JSON.stringify({ cells_per_second: (n * 6) / s, checksum: sum }));
