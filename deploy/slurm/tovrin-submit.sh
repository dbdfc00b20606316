#!/usr/bin/env bash
# Scans one folder of clips on a Slurm cluster: an array of N tasks, each scanning part K of
# N of the clips into PARTS_FOLDER/part-K-of-N, then a merge job (afterok: only when every
# task succeeded) that makes RESULTS_FOLDER one results folder, as one scan would have.
set -euo pipefail

usage() {
  cat <<'TEXT'
Usage: tovrin-submit.sh [options] INPUT_FOLDER RESULTS_FOLDER N [-- tovrin-scan options...]

Submits N scan tasks (tovrin-scan --shard K/N --resume) and a merge job that runs when all
of them have succeeded. Every path must be on storage that all nodes see under the same name.

Options:
  --cpu-precision float32|bfloat16|int8|auto
                       the CPU precision of the scan, which sets the memory per task:
                       float32 12G (default), bfloat16 12G, int8 8G, auto 12G
  --cpus N             CPUs per task (default 8)
  --mem SIZE           memory per task, overriding the precision's (for example 24G)
  --parts FOLDER       where the tasks write their parts (default RESULTS_FOLDER.parts)
  --partition NAME     --time LIMIT     --account NAME      passed on to sbatch
  --dry-run            print the two sbatch commands instead of running them
  -h, --help           this text

Environment: TOVRIN_SCAN names the tovrin-scan program on the nodes (default: tovrin-scan
on PATH); HF_HUB_CACHE / HF_HOME (the model's hub cache; read-only is enough once the model
is in it) and the rest of the environment are passed to the tasks as sbatch does by default.

Submitting again with the same arguments resumes: finished parts are kept, the others
continue from their last finished clip, and the merge runs again.
TEXT
}

precision=float32
cpus=8
mem=""
parts=""
dry_run=0
sbatch_extra=()
positional=()
scan_options=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --cpu-precision) precision=${2:?--cpu-precision needs a value}; shift 2 ;;
    --cpus) cpus=${2:?--cpus needs a value}; shift 2 ;;
    --mem) mem=${2:?--mem needs a value}; shift 2 ;;
    --parts) parts=${2:?--parts needs a folder}; shift 2 ;;
    --partition|--time|--account) sbatch_extra+=("$1=${2:?$1 needs a value}"); shift 2 ;;
    --dry-run) dry_run=1; shift ;;
    --) shift; scan_options=("$@"); break ;;
    -*) echo "tovrin-submit: unknown option $1 (see --help)" >&2; exit 2 ;;
    *) positional+=("$1"); shift ;;
  esac
done
if [ ${#positional[@]} -ne 3 ]; then
  echo "tovrin-submit: expected INPUT_FOLDER RESULTS_FOLDER N (see --help)" >&2
  exit 2
fi
input=${positional[0]}
results=${positional[1]%/}
n=${positional[2]}
if ! [[ "$n" =~ ^[1-9][0-9]{0,3}$ ]]; then
  echo "tovrin-submit: N must be a whole number from 1 to 9999, not '$n'" >&2
  exit 2
fi
if ! [[ "$cpus" =~ ^[1-9][0-9]{0,3}$ ]]; then
  echo "tovrin-submit: --cpus must be a whole number above 0, not '$cpus'" >&2
  exit 2
fi
# Resident memory of the 4B model on the CPU plus a frame's working set: float32 and
# bfloat16 keep the checkpoint's bfloat16 weights (about 9.5 GB in all), int8 about 6 GB.
case "$precision" in
  float32|bfloat16|auto) precision_mem=12G ;;
  int8) precision_mem=8G ;;
  *) echo "tovrin-submit: --cpu-precision must be float32, bfloat16, int8 or auto" >&2; exit 2 ;;
esac
mem=${mem:-$precision_mem}
if [ ! -d "$input" ]; then
  echo "tovrin-submit: the input folder does not exist: $input" >&2
  exit 2
fi
# The nodes may start in another working folder: every path they get is absolute.
input=$(cd "$input" && pwd -P)
mkdir -p "$results"
results=$(cd "$results" && pwd -P)
parts=${parts:-$results.parts}
mkdir -p "$parts/logs"
parts=$(cd "$parts" && pwd -P)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
if [ "$precision" != float32 ]; then scan_options=(--cpu-precision "$precision" "${scan_options[@]}"); fi

scan_job=(sbatch --parsable --job-name=tovrin-scan --array="1-$n" --cpus-per-task="$cpus"
          --mem="$mem" --output="$parts/logs/part-%a-of-$n.out" "${sbatch_extra[@]}"
          "$here/tovrin-shard.sbatch" "$input" "$parts" "$n" "${scan_options[@]}")
merge_job=(sbatch --parsable --job-name=tovrin-merge --cpus-per-task=1 --mem=1G
           --output="$parts/logs/merge.out" "${sbatch_extra[@]}"
           "$here/tovrin-merge.sbatch" "$results" "$parts" "$n")
if [ "$dry_run" -eq 1 ]; then
  printf '%q ' "${scan_job[@]}"; echo
  printf '%q ' "${merge_job[@]:0:2}" "--dependency=afterok:<scan job id>" "${merge_job[@]:2}"; echo
  exit 0
fi
scan_id=$("${scan_job[@]}")
scan_id=${scan_id%%;*}
merge_id=$("${merge_job[@]:0:2}" "--dependency=afterok:$scan_id" "${merge_job[@]:2}")
merge_id=${merge_id%%;*}
echo "scan array: job $scan_id ($n tasks), logs in $parts/logs"
echo "merge:      job $merge_id (after every task succeeds) -> $results"
echo "watch:      squeue -j $scan_id,$merge_id   or   sacct -j $scan_id,$merge_id"
