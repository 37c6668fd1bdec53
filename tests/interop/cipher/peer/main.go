// Independent peer for the control-connection cipher, built only on Go's
// standard library: AES-128 CFB from crypto/cipher and a PBKDF2-HMAC-SHA1
// written out here (RFC 8018, section 5.2).
//
//	peer -mode key -token T                 prints the derived key in hex
//	peer -mode encrypt -token T [-iv HEX]   stdin -> IV + ciphertext on stdout
//	peer -mode decrypt -token T             IV + ciphertext on stdin -> stdout
//	peer -mode echo -token T -connect ADDR  reads the peer's IV and stream,
//	                                        sends back its own IV and the same
//	                                        plaintext re-encrypted, until EOF
package main

import (
	"crypto/aes"
	"crypto/cipher"
	"crypto/hmac"
	"crypto/rand"
	"crypto/sha1"
	"encoding/hex"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
)

func pbkdf2SHA1(password, salt []byte, iter, keyLen int) []byte {
	prf := hmac.New(sha1.New, password)
	hashLen := prf.Size()
	blocks := (keyLen + hashLen - 1) / hashLen
	out := make([]byte, 0, blocks*hashLen)
	for b := 1; b <= blocks; b++ {
		prf.Reset()
		prf.Write(salt)
		prf.Write([]byte{byte(b >> 24), byte(b >> 16), byte(b >> 8), byte(b)})
		u := prf.Sum(nil)
		t := append([]byte(nil), u...)
		for n := 2; n <= iter; n++ {
			prf.Reset()
			prf.Write(u)
			u = prf.Sum(nil)
			for i := range t {
				t[i] ^= u[i]
			}
		}
		out = append(out, t...)
	}
	return out[:keyLen]
}

func key(token string) []byte { return pbkdf2SHA1([]byte(token), []byte("qxv"), 64, 16) }

func fail(err error) {
	fmt.Fprintln(os.Stderr, "peer:", err)
	os.Exit(1)
}

func newWriter(w io.Writer, k, iv []byte) io.Writer {
	block, err := aes.NewCipher(k)
	if err != nil {
		fail(err)
	}
	if _, err := w.Write(iv); err != nil {
		fail(err)
	}
	return &cipher.StreamWriter{S: cipher.NewCFBEncrypter(block, iv), W: w}
}

func newReader(r io.Reader, k []byte) io.Reader {
	iv := make([]byte, aes.BlockSize)
	if _, err := io.ReadFull(r, iv); err != nil {
		fail(err)
	}
	block, err := aes.NewCipher(k)
	if err != nil {
		fail(err)
	}
	return &cipher.StreamReader{S: cipher.NewCFBDecrypter(block, iv), R: r}
}

func randomIV() []byte {
	iv := make([]byte, aes.BlockSize)
	if _, err := rand.Read(iv); err != nil {
		fail(err)
	}
	return iv
}

func main() {
	mode := flag.String("mode", "", "key, encrypt, decrypt or echo")
	token := flag.String("token", "", "token")
	ivHex := flag.String("iv", "", "fixed IV in hex (encrypt)")
	addr := flag.String("connect", "", "address to connect to (echo)")
	flag.Parse()
	k := key(*token)
	switch *mode {
	case "key":
		fmt.Println(hex.EncodeToString(k))
	case "encrypt":
		iv := randomIV()
		if *ivHex != "" {
			var err error
			if iv, err = hex.DecodeString(*ivHex); err != nil {
				fail(err)
			}
		}
		if _, err := io.Copy(newWriter(os.Stdout, k, iv), os.Stdin); err != nil {
			fail(err)
		}
	case "decrypt":
		if _, err := io.Copy(os.Stdout, newReader(os.Stdin, k)); err != nil {
			fail(err)
		}
	case "echo":
		conn, err := net.Dial("tcp", *addr)
		if err != nil {
			fail(err)
		}
		r := newReader(conn, k)
		w := newWriter(conn, k, randomIV())
		buf := make([]byte, 777) // odd size: chunks never line up with AES blocks
		for {
			n, err := r.Read(buf)
			if n > 0 {
				if _, werr := w.Write(buf[:n]); werr != nil {
					fail(werr)
				}
			}
			if err == io.EOF {
				break
			}
			if err != nil {
				fail(err)
			}
		}
		conn.(*net.TCPConn).CloseWrite()
	default:
		fail(fmt.Errorf("unknown mode %q", *mode))
	}
}
