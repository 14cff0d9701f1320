// The deployment's tables and its model of them: the source of truth that a
// replica is compared with. Pure: no I/O. Every change goes through
// Model.change, which returns the CDC event that announces it.
//
//   authors (id, name, v)                 parent, on the public stream
//   books   (id, author_id, title, v)     child: author_id -> authors.id
//   tasks   (id, tenant, title, done, v)  tenant-scoped by "tenant"
//
// A table may gain columns while the deployment runs (Model.addColumn); they
// follow the table's own columns, in the order they were added.

export const TABLES = {
  authors: {
    pk: ["id"],
    columns: [
      ["id", "INTEGER", "bigint"],
      ["name", "TEXT", "text"],
      ["v", "TEXT", "text"],
    ],
  },
  books: {
    pk: ["id"],
    columns: [
      ["id", "INTEGER", "bigint"],
      ["author_id", "INTEGER", "bigint"],
      ["title", "TEXT", "text"],
      ["v", "TEXT", "text"],
    ],
    foreignKeys: [{ columns: ["author_id"], references: "authors", parent_columns: ["id"] }],
    indexes: [{ name: "books_author", columns: ["author_id"], unique: false }],
  },
  tasks: {
    pk: ["id"],
    tenantColumn: "tenant",
    columns: [
      ["id", "TEXT", "text"],
      ["tenant", "TEXT", "text"],
      ["title", "TEXT", "text"],
      ["done", "INTEGER", "bigint"],
      ["v", "TEXT", "text"],
    ],
  },
};

export const OPEN_TENANT = "_default";
export const VERSION_COLUMN = "v";

// The descriptor published under the table's name in the schemas bucket;
// columns: [name, SQLite type, PostgreSQL type] (Model.columns).
export function descriptor(table, columns) {
  const t = TABLES[table];
  const desc = {
    pk_columns: t.pk,
    sqlite: { columns: columns.map(([name, type]) => ({ name, type })) },
    pg: { columns: columns.map(([name, , type]) => ({ name, type })) },
    version_column: VERSION_COLUMN,
  };
  if (t.foreignKeys) desc.foreign_keys = t.foreignKeys;
  if (t.indexes) desc.indexes = t.indexes;
  if (t.tenantColumn) desc.tenant_column = t.tenantColumn;
  return desc;
}

// The tenant whose stream carries a row of the table.
export function tenantOf(table, row) {
  const column = TABLES[table].tenantColumn;
  return column ? row[column] : OPEN_TENANT;
}

// Versions are UTC texts with nine fraction digits. The clock never goes
// back and steps past every version it was shown, so each change it stamps
// sorts after every version already stored.
function versionText(ns) {
  const ms = Number(ns / 1000000n);
  const fraction = (ns % 1000000000n).toString().padStart(9, "0");
  return new Date(ms).toISOString().slice(0, 19) + "." + fraction + "Z";
}

function versionNs(text) {
  const m = /^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d{1,9}))?Z$/.exec(text ?? "");
  if (!m) return null;
  return BigInt(Date.parse(m[1] + "Z")) * 1000000n + BigInt((m[2] ?? "").padEnd(9, "0"));
}

// a sorts after b, comparing versions of any fraction length by their time.
export function newer(a, b) {
  const x = versionNs(a);
  const y = versionNs(b);
  if (x === null || y === null) return (a ?? "") > (b ?? "");
  return x > y;
}

export class Model {
  constructor(saved) {
    this.lsn = saved?.lsn ?? 0;
    this.clock = BigInt(saved?.clock ?? 0);
    this.gen = saved?.gen ?? 0; // the last generation cut
    this.added = saved?.added ?? {}; // table -> columns added, as in TABLES
    this.verdicts = saved?.verdicts ?? {}; // message id -> the verdict it was given
    this.tables = {};
    for (const table of Object.keys(TABLES)) this.tables[table] = new Map(Object.entries(saved?.tables?.[table] ?? {}));
  }

  toJSON() {
    const tables = {};
    for (const [table, rows] of Object.entries(this.tables)) tables[table] = Object.fromEntries(rows);
    return { lsn: this.lsn, clock: this.clock.toString(), gen: this.gen, added: this.added, verdicts: this.verdicts, tables };
  }

  columns(table) {
    return [...TABLES[table].columns, ...(this.added[table] ?? [])];
  }

  columnNames(table) {
    return this.columns(table).map(([name]) => name);
  }

  columnsAdded(table) {
    return this.added[table] ?? [];
  }

  // A new column at the end of the table; stored rows hold no value for it.
  addColumn(table, column) {
    if (!TABLES[table]) throw new Error(`unknown table ${table}`);
    if (this.columnNames(table).includes(column[0])) throw new Error(`${table} already has ${column[0]}`);
    this.added[table] = [...this.columnsAdded(table), column];
  }

  // The rows of every table as {columns, rows}, rows as arrays in key order.
  snapshot() {
    const out = {};
    for (const table of Object.keys(TABLES)) {
      const columns = this.columnNames(table);
      const rows = [...this.tables[table].values()].sort((a, b) => compareKeys(TABLES[table].pk, a, b));
      out[table] = { columns, rows: rows.map((r) => columns.map((c) => r[c] ?? null)) };
    }
    return out;
  }

  stamp() {
    const now = BigInt(Date.now()) * 1000000n;
    this.clock = now > this.clock ? now : this.clock + 1n;
    return versionText(this.clock);
  }

  observe(version) {
    const ns = versionNs(version);
    if (ns !== null && ns > this.clock) this.clock = ns;
  }

  row(table, key) {
    return this.tables[table].get(keyText(table, key));
  }

  rows(table) {
    return [...this.tables[table].values()];
  }

  // Applies one change and returns its CDC event. operation: "INSERT",
  // "UPDATE" or "DELETE"; row: the whole new row (for a delete, its key);
  // oldKey: the row's former key when the key changed.
  change(table, operation, row, oldKey) {
    const rows = this.tables[table];
    const data = { ...row };
    if (operation === "DELETE") {
      rows.delete(keyText(table, row));
    } else {
      if (oldKey) {
        rows.delete(keyText(table, oldKey));
        for (const c of TABLES[table].pk) data[`old.${c}`] = oldKey[c];
      }
      rows.set(keyText(table, row), { ...row });
    }
    this.lsn += 1;
    return { table, operation, data, lsn: this.lsn };
  }
}

export function keyText(table, key) {
  return JSON.stringify(TABLES[table].pk.map((c) => key[c] ?? null));
}

function compareKeys(pk, a, b) {
  for (const c of pk) {
    const x = a[c];
    const y = b[c];
    if (x === y) continue;
    if (typeof x === "number" && typeof y === "number") return x - y;
    return Buffer.compare(Buffer.from(String(x)), Buffer.from(String(y)));
  }
  return 0;
}
