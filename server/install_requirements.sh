#!/bin/sh
# Installs the Python packages of every custom node (its requirements.txt) into the
# environment of the interpreter given as the only argument. Run inside ComfyUI's
# custom_nodes folder.
py="${1:-python3}"
echo "Python: $py"
if ! "$py" -m pip --version >/dev/null 2>&1; then
    echo "pip が見つかりません: $py"
    exit 1
fi
failed=0
found=0
for req in */requirements.txt; do
    [ -f "$req" ] || continue
    found=$((found + 1))
    echo
    echo "==== ${req%/requirements.txt} ===="
    if ! "$py" -m pip install -r "$req"; then
        echo "失敗しました: $req"
        failed=$((failed + 1))
    fi
done
echo
if [ "$found" -eq 0 ]; then
    echo "requirements.txt を持つカスタムノードはありません。"
elif [ "$failed" -eq 0 ]; then
    echo "完了しました ($found 件)。"
else
    echo "$found 件中 $failed 件が失敗しました。"
    exit 1
fi
