// The mutation processor's rules: one client write against the model gives
// a verdict and, when the write is taken, the change it makes. Pure.
//
// A mutation arrives on mutation.<principal>.<table>.<op> with the payload
// {key, version, client_id, data}. Verdicts:
//   accepted     the change is made (a delete of a missing row changes nothing)
//   stale        the stored row carries a version at or after the write's
//   row_deleted  an update of a row that is not there
//   rejected     unknown table or column, a key column missing, a tenant the
//                principal is not a member of or a move to another tenant,
//                a foreign key not satisfied
import { TABLES, newer } from "./model.mjs";

const FK_STATE = "23503";

function rejected(detail, sqlstate) {
  const verdict = { status: "rejected", detail };
  if (sqlstate) verdict.sqlstate = sqlstate;
  return { verdict };
}

// Foreign keys of the row that point at no row; children that point at it.
function missingParent(model, table, row) {
  for (const fk of TABLES[table].foreignKeys ?? []) {
    const key = Object.fromEntries(fk.parent_columns.map((c, i) => [c, row[fk.columns[i]]]));
    if (fk.columns.some((c) => row[c] === null || row[c] === undefined)) continue;
    if (!model.row(fk.references, key)) return fk.references;
  }
  return null;
}

export function children(model, table, row) {
  for (const [child, def] of Object.entries(TABLES)) {
    for (const fk of def.foreignKeys ?? []) {
      if (fk.references !== table) continue;
      const hit = model.rows(child).some((c) => fk.columns.every((col, i) => c[col] === row[fk.parent_columns[i]]));
      if (hit) return child;
    }
  }
  return null;
}

// -> {verdict, change?: [table, operation, row]}
export function decide(model, tenants, table, op, payload) {
  const def = TABLES[table];
  if (!def) return rejected(`unknown table ${table}`);
  const key = payload?.key;
  const version = typeof payload?.version === "string" ? payload.version : "";
  if (key === null || typeof key !== "object" || def.pk.some((c) => key[c] === undefined || key[c] === null)) {
    return rejected("the key misses a key column");
  }
  const stored = model.row(table, key);
  if (stored && !newer(version, stored.v)) return { verdict: { status: "stale" } };
  model.observe(version);

  if (op === "delete") {
    if (!stored) return { verdict: { status: "accepted" } };
    const child = children(model, table, stored);
    if (child) return rejected(`${child} still refer to this row`, FK_STATE);
    const keyRow = Object.fromEntries(def.pk.map((c) => [c, key[c]]));
    return { verdict: { status: "accepted" }, change: [table, "DELETE", keyRow] };
  }
  if (op !== "insert" && op !== "update") return rejected(`unknown operation ${op}`);
  if (op === "update" && !stored) return { verdict: { status: "row_deleted" } };

  const data = payload.data && typeof payload.data === "object" ? payload.data : {};
  const columns = model.columnNames(table);
  const unknown = Object.keys(data).find((c) => !columns.includes(c));
  if (unknown) return rejected(`unknown column ${unknown}`);
  const row = Object.fromEntries(columns.map((c) => [c, stored?.[c] ?? null]));
  Object.assign(row, data, key, { v: version });
  if (def.tenantColumn && stored && stored[def.tenantColumn] !== row[def.tenantColumn]) {
    return rejected("a row cannot move to another tenant");
  }
  if (def.tenantColumn && !tenants.includes(row[def.tenantColumn])) {
    return rejected(`not a member of tenant ${row[def.tenantColumn]}`);
  }
  const parent = missingParent(model, table, row);
  if (parent) return rejected(`no such row in ${parent}`, FK_STATE);
  return { verdict: { status: "accepted" }, change: [table, stored ? "UPDATE" : "INSERT", row] };
}
