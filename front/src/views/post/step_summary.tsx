// The side panel listing what the visitor has chosen or typed so far.
import { For, Show, createMemo, type Accessor } from "solid-js";
import { Icon } from "../../components/icons";
import { useLocale } from "../../context";
import { shown_place } from "./shown_text";
import type { DescribeValues, HobbyChoice, ResolvedLocation } from "./types";

export type SummaryRowKind = "HobbyRow" | "TextRow" | "LocationRow";

export interface SummaryRow {
  kind: SummaryRowKind;
  key: string;
  value: string;
}

const ROW_ICONS: Record<SummaryRowKind, string> = {
  HobbyRow: "sparkles",
  TextRow: "file-text",
  LocationRow: "map-pin",
};

export const hobby_label = (hobby: HobbyChoice) => (hobby.kind === "Own" ? hobby.name : hobby.hobby.name);

export function build_summary_rows(
  hobby: HobbyChoice | undefined,
  describe: DescribeValues | undefined,
  location: ResolvedLocation | undefined,
): SummaryRow[] {
  const rows: SummaryRow[] = [];
  if (hobby) rows.push({ kind: "HobbyRow", key: "summary-hobby", value: hobby_label(hobby) });
  if (describe) {
    rows.push({ kind: "TextRow", key: "summary-title", value: describe.title });
    rows.push({ kind: "TextRow", key: "summary-description", value: describe.description });
  }
  if (location) rows.push({ kind: "LocationRow", key: "summary-location", value: shown_place(location) });
  return rows;
}

export const same_rows = (a: SummaryRow[], b: SummaryRow[]) =>
  a.length === b.length && a.every((r, i) => r.kind === b[i].kind && r.key === b[i].key && r.value === b[i].value);

export function StepSummary(props: {
  hobby: Accessor<HobbyChoice | undefined>;
  describe: Accessor<DescribeValues | undefined>;
  location: Accessor<ResolvedLocation | undefined>;
}) {
  const locale = useLocale();
  const rows = createMemo(() => build_summary_rows(props.hobby(), props.describe(), props.location()), [], {
    equals: same_rows,
  });
  return (
    <Show when={rows().length > 0}>
      <div class="bg-stone-100/70 dark:bg-stone-800/40 rounded-2xl p-4 space-y-3">
        <h3 class="text-xs font-semibold uppercase tracking-wider text-stone-400 dark:text-stone-500">
          {locale.translate("summary-your-post-so-far")}
        </h3>
        <div class="space-y-2.5">
          <For each={rows()}>
            {(row) => (
              <div class="flex items-start gap-2.5">
                <span class="mt-0.5 text-cyan-500">
                  <Icon name={ROW_ICONS[row.kind]} size={14} />
                </span>
                <div class="min-w-0">
                  <p class="text-[10px] font-semibold uppercase tracking-wider text-stone-400 dark:text-stone-500">
                    {locale.translate(row.key)}
                  </p>
                  <p class="text-sm text-stone-700 dark:text-stone-300 leading-snug break-words">{row.value}</p>
                </div>
              </div>
            )}
          </For>
        </div>
      </div>
    </Show>
  );
}
