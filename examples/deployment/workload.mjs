// The deployment's own changes: the initial rows, and a steady workload of
// inserts, updates, deletes and key changes across the tables. Deterministic
// for a given seed, so a run can be repeated. Pure: each function returns
// changes [table, operation, row, oldKey?] for Model.change to make.
import { children } from "./mutations.mjs";

export const TENANTS = ["acme", "globex"];

export function initialRows(stamp) {
  const authors = [
    [1, "Ada Lovelace"],
    [2, "Alan Turing"],
    [3, "Grace Hopper"],
  ];
  const books = [
    [1, 1, "Notes on the Analytical Engine"],
    [2, 2, "On Computable Numbers"],
    [3, 2, "Computing Machinery and Intelligence"],
    [4, 3, "The Education of a Computer"],
  ];
  const tasks = [
    ["acme-1", "acme", "Order paper"],
    ["acme-2", "acme", "Call the bank"],
    ["globex-1", "globex", "Plan the launch"],
    ["globex-2", "globex", "Hire a chemist"],
  ];
  return [
    ...authors.map(([id, name]) => ["authors", "INSERT", { id, name, v: stamp() }]),
    ...books.map(([id, author_id, title]) => ["books", "INSERT", { id, author_id, title, v: stamp() }]),
    ...tasks.map(([id, tenant, title]) => ["tasks", "INSERT", { id, tenant, title, done: 0, v: stamp() }]),
  ];
}

// A small deterministic generator (mulberry32).
export function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const WORDS = ["Draft", "Review", "Ship", "Fix", "Plan", "Sketch", "Test", "Print", "Sort", "File"];
const THINGS = ["the report", "the invoices", "the release", "the roof", "the budget", "the slides", "a letter"];

function pick(rng, list) {
  return list.length === 0 ? undefined : list[Math.floor(rng() * list.length)];
}

function nextId(rows, prefix = "") {
  let n = 0;
  for (const r of rows) {
    const k = prefix ? Number(String(r.id).slice(prefix.length)) : r.id;
    if (Number.isFinite(k) && k > n) n = k;
  }
  return n + 1;
}

function title(rng) {
  return `${pick(rng, WORDS)} ${pick(rng, THINGS)}`;
}

// The kinds of change, taken in turn; a kind that has nothing to work on
// yields null and the next one is tried.
const KINDS = [
  (m, rng, v) => {
    const author = pick(rng, m.rows("authors"));
    if (!author) return null;
    return ["books", "INSERT", { id: nextId(m.rows("books")), author_id: author.id, title: title(rng), v }];
  },
  (m, rng, v) => {
    const task = pick(rng, m.rows("tasks"));
    return task ? ["tasks", "UPDATE", { ...task, done: task.done ? 0 : 1, v }] : null;
  },
  (m, rng, v) => {
    const author = pick(rng, m.rows("authors"));
    return author ? ["authors", "UPDATE", { ...author, name: `${author.name.split(" (")[0]} (${v.slice(11, 19)})`, v }] : null;
  },
  (m, rng, v) => {
    const tenant = pick(rng, TENANTS);
    const id = `${tenant}-${nextId(m.rows("tasks").filter((t) => t.tenant === tenant), `${tenant}-`)}`;
    return ["tasks", "INSERT", { id, tenant, title: title(rng), done: 0, v }];
  },
  (m, rng, v) => {
    const task = pick(rng, m.rows("tasks"));
    if (!task) return null;
    const id = `${task.tenant}-${nextId(m.rows("tasks").filter((t) => t.tenant === task.tenant), `${task.tenant}-`)}`;
    return ["tasks", "UPDATE", { ...task, id, v }, { id: task.id }];
  },
  (m, rng) => {
    const book = pick(rng, m.rows("books"));
    return book ? ["books", "DELETE", { id: book.id }] : null;
  },
  (m, rng, v) => ["authors", "INSERT", { id: nextId(m.rows("authors")), name: `Author ${pick(rng, WORDS)}`, v }],
  (m, rng, v) => {
    const book = pick(rng, m.rows("books"));
    return book ? ["books", "UPDATE", { ...book, title: title(rng), v }] : null;
  },
  (m, rng) => {
    const task = pick(rng, m.rows("tasks"));
    return task ? ["tasks", "DELETE", { id: task.id }] : null;
  },
  (m, rng) => {
    const free = m.rows("authors").filter((a) => !children(m, "authors", a));
    const author = pick(rng, free);
    return author ? ["authors", "DELETE", { id: author.id }] : null;
  },
];

// A value for a column added while the deployment runs: a number for an
// integer column, else a word.
export function addedValue(rng, [, sqliteType]) {
  return sqliteType === "INTEGER" ? Math.floor(rng() * 1000) : pick(rng, WORDS);
}

// The change of workload step n (0, 1, ...). Rows it writes carry a fresh
// value in every column added to their table.
export function workloadChange(model, rng, n) {
  for (let i = 0; i < KINDS.length; i++) {
    const change = KINDS[(n + i) % KINDS.length](model, rng, model.stamp());
    if (!change) continue;
    const [table, operation, row] = change;
    if (operation !== "DELETE") for (const c of model.columnsAdded(table)) row[c[0]] = addedValue(rng, c);
    return change;
  }
  return null;
}
