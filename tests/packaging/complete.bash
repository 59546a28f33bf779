# Prints, one per line, what a command's bash completion offers for a typed
# command line with the cursor at its end, as bash asks it after Tab:
#   bash complete.bash BASH_COMPLETION COMPLETION_FILE "LINE"
# BASH_COMPLETION is bash-completion's main script (its helpers), COMPLETION_FILE
# the command's completion file, LINE the command and its words separated by
# single spaces; a space at its end starts a new, empty word.
# Exits 3 when the file registers no completion function for the command.
# shellcheck shell=bash disable=SC1090
source "$1"
source "$2"
COMP_LINE=$3
read -r -a COMP_WORDS <<<"$COMP_LINE"
[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_POINT=${#COMP_LINE}
COMP_TYPE=9
COMP_KEY=9

registered=$(complete -p "${COMP_WORDS[0]}" 2>/dev/null) || exit 3
[[ $registered =~ -F\ ([^ ]+) ]] || exit 3
COMPREPLY=()
"${BASH_REMATCH[1]}" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
