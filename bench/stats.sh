# shellcheck shell=bash
# Reading and summing up the figures: key=value lines, TSV columns, medians.
# Sourced by lib.sh, and alone by the scripts that only read results.

# kv KEY LINE: the value of KEY in a "k=v k=v" line
kv() { tr ' ' '\n' <<<"$2" | awk -F= -v k="$1" '$1 == k {print $2; exit}'; }

# stats: numbers in, "median min max" out
stats() {
    sort -g | awk '{v[NR]=$1} END { if (NR == 0) { print "- - -"; exit }
        m = (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2
        print m, v[1], v[NR] }'
}

# col FILE N [FILTER-AWK]: column N of the TSV rows that match the awk filter
col() { awk -F'\t' "NR > 1 && (${3:-1}) {print \$$2}" "$1"; }

# mmm FILE N FILTER: "median [min-max]" of a column, numbers rounded
mmm() {
    local m lo hi
    read -r m lo hi <<<"$(col "$1" "$2" "$3" | stats)"
    printf '%s [%s-%s]' "$(fmt "$m")" "$(fmt "$lo")" "$(fmt "$hi")"
}

fmt() { awk -v x="$1" 'BEGIN { if (x == "-" || x == "") { print "-"; exit }
    if (x >= 1000) { s = sprintf("%.0f", x); o = ""; while (length(s) > 3) { o = "," substr(s, length(s)-2) o; s = substr(s, 1, length(s)-3) }; print s o }
    else if (x >= 100) printf "%.0f\n", x; else if (x >= 10) printf "%.1f\n", x; else printf "%.2f\n", x }'; }

# ratio A B: A / B with two decimals, "-" when either is missing or B is 0
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 > 0 && a != "-" && a != "") printf "%.2f", a / b; else print "-" }'; }

# median FILE N FILTER: the median of a column
median() { col "$1" "$2" "$3" | stats | cut -d' ' -f1; }
