// Cells of points computed by h3-js, for the cross-check of our own H3 layer.
// Input (file named by argv[2]): {points: [[lat, lng] in degrees], resolutions: [r]}
// Output: {cells: [[hex text per resolution] per point], pentagons: [[lat, lng] of every pentagon
//   centre at each resolution], pentagon_cells: [[hex per resolution] per pentagon centre]}
const fs = require("fs");
const path = require("path");
const h3 = require(path.join(__dirname, "../../tools/node_modules/h3-js"));

const input = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const cellsOf = (p) => input.resolutions.map((r) => h3.latLngToCell(p[0], p[1], r));
const pentagons = [];
for (const r of input.resolutions) for (const c of h3.getPentagons(r)) pentagons.push(h3.cellToLatLng(c));
process.stdout.write(JSON.stringify({
  cells: input.points.map(cellsOf),
  pentagons,
  pentagon_cells: pentagons.map(cellsOf),
}));
