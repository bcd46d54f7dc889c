# bash completion for bmpread: commands, each command's options, the values
# of options that take one, and files (BMP files as inputs).
_bmpread() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=
    [ "$COMP_CWORD" -gt 0 ] && prev=${COMP_WORDS[COMP_CWORD - 1]}
    local common="--module --help --version"
    local limits="--max-pixels --max-memory"
    local command= i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
        info | check | convert)
            command=${COMP_WORDS[i]}
            break
            ;;
        esac
    done
    case $prev in
    --module)
        COMPREPLY=($(compgen -W "bmp bmpx" -- "$cur") $(compgen -f -- "$cur"))
        return
        ;;
    -o | --output-dir)
        COMPREPLY=($(compgen -d -- "$cur"))
        return
        ;;
    --files-from)
        COMPREPLY=($(compgen -f -- "$cur"))
        return
        ;;
    --format)
        COMPREPLY=($(compgen -W "png pam ppm pgm pnm" -- "$cur"))
        return
        ;;
    -j | --jobs | --strip | --rows | --window | --max-pixels | --max-memory | --threads)
        COMPREPLY=()
        return
        ;;
    --level)
        COMPREPLY=($(compgen -W "0 1 2 3 4 5 6 7 8 9" -- "$cur"))
        return
        ;;
    --colour)
        COMPREPLY=($(compgen -W "keep srgb drop" -- "$cur"))
        return
        ;;
    esac
    if [ -z "$command" ]; then
        COMPREPLY=($(compgen -W "info check convert $common" -- "$cur"))
        return
    fi
    local options
    case $command in
    info) options="--json --digest $limits" ;;
    check) options="$limits" ;;
    convert) options="-o --output-dir -r --recursive --files-from -0 --null --format -n --no-clobber -u --update -f --force -j --jobs --strip --level --threads --rows --window --partial --colour -v --verbose -q --quiet $limits" ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options --module" -- "$cur"))
        return
    fi
    # info and check read BMP files; convert also names its output, any file.
    COMPREPLY=()
    local f
    while IFS= read -r f; do
        case $f in
        *.bmp | *.BMP | *.dib | *.DIB | *.rle | *.RLE) COMPREPLY+=("$f") ;;
        *) if [ "$command" = convert ] || [ -d "$f" ]; then COMPREPLY+=("$f"); fi ;;
        esac
    done < <(compgen -f -- "$cur")
}
complete -o filenames -F _bmpread bmpread
